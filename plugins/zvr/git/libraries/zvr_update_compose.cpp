// The composition of an update: what each member ends with, which files of
// the copy are rewritten or removed and which keep the copy's version, and
// the new text of every file written. Symbol library files are rebuilt
// around the text outside their symbols; other files are taken whole from
// the library tip or left as the copy has them. Nothing is written here.

#include <stdexcept>

#include <git2.h>

#include "common/git/git_backend.h"
#include "plugins/zvr/git/shared/zvr_git_helpers.h"
#include "plugins/zvr/git/libraries/zvr_library_scan.h"
#include "plugins/zvr/git/libraries/zvr_library_update.h"
#include "plugins/zvr/git/shared/zvr_paths.h"
#include "plugins/zvr/git/libraries/zvr_symbol_library.h"

namespace fs = std::filesystem;
using veapi::workspace::WorkspaceError;

namespace
{

const std::string SYMBOL_ENDING = ".ostrel_sym";
const std::string NEWER_HINT = "Upgrade the team library's format first.";
const std::string OLDER_HINT = "Save the library, then get the updates again.";


bool isSymbolFile( const std::string& aPath )
{
    return aPath.ends_with( SYMBOL_ENDING );
}


// Every ".gitattributes" that can apply to the path, from its own folder up
// to the top.
void addAttributeFiles( const std::string& aPath, std::set<std::string>& aFiles )
{
    std::string folder = ZvrParentFolder( aPath );

    for( ;; )
    {
        aFiles.insert( folder.empty() ? ".gitattributes" : folder + "/.gitattributes" );

        if( folder.empty() )
            return;

        folder = ZvrParentFolder( folder );
    }
}


// One side's commit for the paths of the composition.
struct TREE
{
    git_repository*    repo;
    const std::string& commit;

    std::optional<VEGIT_TREE_ENTRY> entry( const std::string& aPath ) const
    {
        return GetGitBackend()->TreeEntryAt( repo, commit, aPath );
    }

    bool isLink( const std::string& aPath ) const
    {
        const std::optional<VEGIT_TREE_ENTRY> found = entry( aPath );
        return found && found->mode == GIT_FILEMODE_LINK;
    }

    // The file at the path with its type; none when there is none (a folder
    // or a submodule counts as none). False when its blob does not read.
    bool file( const std::string& aPath, std::optional<WORKING_FILE>& aFile ) const
    {
        aFile.reset();
        const std::optional<VEGIT_TREE_ENTRY> found = entry( aPath );

        if( !found || found->isTree || found->mode == GIT_FILEMODE_COMMIT )
            return true;

        const std::optional<std::string> bytes = GetGitBackend()->ReadBlob( repo, found->id );

        if( !bytes )
            return false;

        aFile = WORKING_FILE{ *bytes, found->mode == GIT_FILEMODE_LINK,
                              found->mode == GIT_FILEMODE_BLOB_EXECUTABLE };
        return true;
    }

    bool isExecutable( const std::string& aPath ) const
    {
        const std::optional<VEGIT_TREE_ENTRY> found = entry( aPath );
        return found && found->mode == GIT_FILEMODE_BLOB_EXECUTABLE;
    }
};


class COMPOSE_RUN
{
public:
    COMPOSE_RUN( git_repository* aRepo, const fs::path& aCopyRoot, const std::string& aBaseId,
                 const std::string& aTipId, const CONTENT& aBase, const CONTENT& aTip,
                 const CONTENT& aCopy, const UPDATE_ANALYSIS& aAnalysis ) :
            m_repo( aRepo ),
            m_root( aCopyRoot ),
            m_base{ aRepo, aBaseId },
            m_tip{ aRepo, aTipId },
            B( aBase ),
            T( aTip ),
            C( aCopy ),
            m_analysis( aAnalysis ),
            m_composer{ {}, {}, aAnalysis, aCopy, aTip, {}, {} }
    {
    }

    WorkspaceError run( const std::vector<std::string>& aPathsToWrite, COMPOSITION& aOut )
    {
        std::set<std::string> paths( aPathsToWrite.begin(), aPathsToWrite.end() );
        settleResults( paths );

        if( WorkspaceError checked = checkPaths( paths ); checked.code() != veapi::workspace::OK )
            return checked;

        for( const std::string& path : paths )
        {
            std::optional<std::optional<WORKING_FILE>> fresh;

            if( WorkspaceError made = newFile( path, fresh ); made.code() != veapi::workspace::OK )
            {
                return made;
            }

            if( !fresh )
                continue;

            fs::path resolved;

            try
            {
                resolved = ZvrResolveForReplace( m_root, path, m_base.isLink( path ) );
            }
            catch( const std::invalid_argument& )
            {
            }

            if( resolved.empty() )
                return ZvrError( veapi::workspace::CONFLICT,
                                 path + " lies behind a link in the copy" );

            aOut.files[path] = std::move( *fresh );
        }

        aOut.formatConflicts = m_composer.formatConflicts;
        aOut.firstError = m_composer.firstError;
        return ZvrOk();
    }

private:
    // Where each side holds one member: its file and text, null where the
    // side lacks it, and whether it has duplicates.
    struct HELD
    {
        const std::string* file = nullptr;
        const std::string* text = nullptr;
        bool               duplicates = false;
    };

    // The sides' maps looked up in id order (settleResults visits every
    // member that way).
    struct SIDE_LOOKUP
    {
        const CONTENT&                                     side;
        ORDERED_LOOKUP<std::map<std::string, std::string>> files;
        ORDERED_LOOKUP<std::map<std::string, std::string>> texts;

        explicit SIDE_LOOKUP( const CONTENT& aSide ) :
                side( aSide ),
                files( aSide.files ),
                texts( aSide.texts )
        {
        }

        HELD Find( const std::string& aMemberId )
        {
            return HELD{ files.Find( aMemberId ), texts.Find( aMemberId ),
                         side.duplicates.contains( aMemberId ) };
        }
    };

    // A member that no side holds in a symbol library file, with no
    // duplicates anywhere, touches no file the composer rebuilds: the
    // footprints, half of a library's members, are passed over unread.
    static bool touchesSymbolFiles( const HELD& aBase, const HELD& aCopy, const HELD& aTip )
    {
        for( const HELD* held : { &aBase, &aCopy, &aTip } )
        {
            if( ( held->file && isSymbolFile( *held->file ) ) || held->duplicates )
                return true;
        }

        return false;
    }

    // A member that all three sides hold in the same one file with the same
    // bytes ends there as it is and makes no file change: the slow road
    // below would settle it the same.
    bool settleUnchanged( const std::string& aMemberId, const HELD& aBase, const HELD& aCopy,
                          const HELD& aTip )
    {
        for( const HELD* held : { &aBase, &aCopy, &aTip } )
        {
            if( !held->file || !held->text || held->duplicates )
                return false;
        }

        if( *aBase.file != *aCopy.file || *aCopy.file != *aTip.file || *aBase.text != *aCopy.text
            || *aCopy.text != *aTip.text || m_analysis.answered.contains( aMemberId ) )
            return false;

        m_composer.results.emplace_hint( m_composer.results.end(), aMemberId,
                                         MEMBER_PLACE{ *aTip.text, *aTip.file } );
        m_composer.holders[*aTip.file].insert( aMemberId );
        return true;
    }

    void settleResults( std::set<std::string>& aPaths )
    {
        SIDE_LOOKUP base( B );
        SIDE_LOOKUP copy( C );
        SIDE_LOOKUP tip( T );

        for( const std::string& id : m_analysis.all )
        {
            const HELD inBase = base.Find( id );
            const HELD inCopy = copy.Find( id );
            const HELD inTip = tip.Find( id );

            if( !touchesSymbolFiles( inBase, inCopy, inTip )
                || settleUnchanged( id, inBase, inCopy, inTip ) )
                continue;

            const MEMBER_PLACE pb = memberPlace( B, id );
            const MEMBER_PLACE pc = memberPlace( C, id );
            const MEMBER_PLACE pt = memberPlace( T, id );
            const bool         answered = m_analysis.answered.contains( id );
            const bool         copyText = answered || !sameContent( pc.text, pb.text )
                                  || ( pc.text != pb.text && sameContent( pt.text, pb.text ) );
            const bool   copyPlace = copyText || pc.file != pb.file;
            MEMBER_PLACE result = copyPlace ? pc : pt;

            // Upstream changed the member's text or file while the copy's
            // place counts: each side gives what it changed.
            if( copyPlace && !( pt == pb ) )
            {
                result.text = copyText ? pc.text : pt.text;

                if( !result.text )
                    result.file.clear();
                else if( pc.text && pb.text && pc.file != pb.file )
                    result.file = pc.file;
                else if( pt.text )
                    result.file = pt.file;
                else
                    result.file = pc.file;
            }

            std::set<std::string> symbolFiles;

            for( const MEMBER_PLACE* place :
                 std::initializer_list<const MEMBER_PLACE*>{ &pb, &pc, &pt, &result } )
            {
                if( isSymbolFile( place->file ) )
                    symbolFiles.insert( place->file );
            }

            for( const CONTENT* side : { &B, &C, &T } )
            {
                for( const std::string& file : side->filesOf( id ) )
                {
                    if( isSymbolFile( file ) )
                        symbolFiles.insert( file );
                }
            }

            if( symbolFiles.empty() )
                continue;

            m_composer.results[id] = result;

            for( const std::string& file : symbolFiles )
            {
                m_composer.holders[file].insert( id );

                if( !( result == pc ) || answered )
                    aPaths.insert( file );
            }
        }
    }

    WorkspaceError checkPaths( const std::set<std::string>& aPaths )
    {
        for( const std::string& path : aPaths )
        {
            if( !ZvrIsSafeWorkspacePath( path ) )
                return ZvrError( veapi::workspace::CONFLICT, path + " is not a safe path" );

            addAttributeFiles( path, m_attributeFiles );
        }

        for( const std::string& attributes : m_attributeFiles )
        {
            std::optional<std::string> working;

            if( !readWorkingFile( m_repo, m_root, attributes, working ) )
                return ZvrError( veapi::workspace::INTERNAL_ERROR, "Cannot read " + attributes );

            working = crlfToLf( std::move( working ) );

            if( working != crlfToLf( fileAt( m_repo, m_base.commit, attributes ) )
                && working != crlfToLf( fileAt( m_repo, m_tip.commit, attributes ) ) )
            {
                return ZvrError( veapi::workspace::CONFLICT,
                                 attributes + " was edited here and differs from upstream's" );
            }
        }

        return ZvrOk();
    }

    // The path's new file: unset when the copy's version stays, set to
    // none when the file is removed.
    WorkspaceError newFile( const std::string&                          aPath,
                            std::optional<std::optional<WORKING_FILE>>& aFresh )
    {
        if( !isLibraryFile( aPath ) )
            return otherFile( aPath, aFresh );

        if( isSymbolFile( aPath ) )
            return symbolFile( aPath, aFresh );

        const std::string id = memberIdOfFile( aPath );

        if( m_analysis.answered.contains( id ) )
        {
            const std::optional<std::string> text = C.textOf( id );
            aFresh = text ? std::optional<WORKING_FILE>( WORKING_FILE{
                             committedLineEnds( aPath, *text,
                                                fileAt( m_repo, m_tip.commit, aPath ) ),
                             false, m_tip.isExecutable( aPath ) } )
                          : std::nullopt;
            return ZvrOk();
        }

        if( m_analysis.changedHere.contains( id ) )
            return ZvrOk();

        return tipFile( aPath, aFresh );
    }

    WorkspaceError tipFile( const std::string&                          aPath,
                            std::optional<std::optional<WORKING_FILE>>& aFresh )
    {
        std::optional<WORKING_FILE> file;

        // An unreadable blob must not read as a file upstream removed.
        if( !m_tip.file( aPath, file ) )
            return gitFailure( "cannot read " + aPath );

        aFresh = std::move( file );
        return ZvrOk();
    }

    // A file that is no library file keeps the copy's edit; unedited, it
    // takes the tip's file, type and all.
    WorkspaceError otherFile( const std::string&                          aPath,
                              std::optional<std::optional<WORKING_FILE>>& aFresh )
    {
        std::optional<std::string> working;
        bool                       workingLink = false;

        if( !readWorkingFile( m_repo, m_root, aPath, working, &workingLink ) )
            return ZvrError( veapi::workspace::INTERNAL_ERROR, "Cannot read " + aPath );

        std::optional<std::string> base = fileAt( m_repo, m_base.commit, aPath );
        const bool                 baseLink = base && m_base.isLink( aPath );

        if( m_attributeFiles.contains( aPath ) )
        {
            working = crlfToLf( std::move( working ) );
            base = crlfToLf( std::move( base ) );
        }

        if( working != base || ( working && workingLink != baseLink ) )
            return ZvrOk();

        return tipFile( aPath, aFresh );
    }

    WorkspaceError symbolFile( const std::string&                          aPath,
                               std::optional<std::optional<WORKING_FILE>>& aFresh )
    {
        const std::optional<std::string> ob = B.skeletonOf( aPath );
        const std::optional<std::string> oc = C.skeletonOf( aPath );
        const std::optional<std::string> ot = T.skeletonOf( aPath );
        std::optional<bool>              verdict;

        if( oc != ob && ob != ot && oc != ot )
            verdict = outerTextVerdict( aPath, oc, ot );

        const bool                       copyDeleted = B.fileText( aPath ) && !C.fileText( aPath );
        const std::optional<std::string> tipText = fileAt( m_repo, m_tip.commit, aPath );
        bool                             upstreamStart = false;

        if( oc == ob || verdict == false || ( copyDeleted && tipText ) )
            upstreamStart = true;
        else if( ot == ob || ot == oc || verdict == true )
            upstreamStart = false;
        else
            return ZvrError( veapi::workspace::CONFLICT,
                             aPath + " changed outside its symbols both here and upstream" );

        std::optional<std::string> text;
        bool                       holds = false;

        if( upstreamStart )
        {
            const auto        head = C.heads.find( aPath );
            const std::string start =
                    tipText ? *tipText
                            : ( head == C.heads.end() ? std::string() : head->second ) + ")\n";
            const CONTENT     none;
            const std::string composed =
                    m_composer.Compose( start, tipText ? T : none, aPath, holds );

            if( tipText || holds )
                text = composed;
        }
        else if( const std::optional<std::string> copyText = C.fileText( aPath ) )
        {
            text = m_composer.Compose( *copyText, C, aPath, holds );
        }

        if( text && ( copyDeleted || !libraryOfMemberFile( aPath ).empty() )
            && splitSymbolLibrary( *text ).symbols.empty() )
        {
            text.reset();
        }

        aFresh = text ? std::optional<WORKING_FILE>(
                         WORKING_FILE{ committedLineEnds( aPath, *text, tipText ), false,
                                       m_tip.isExecutable( aPath ) } )
                      : std::nullopt;
        return ZvrOk();
    }

    // The composed text with the line ends of the file as committed at the
    // tip (`aTipText`), else at the base: the member texts spliced in, and
    // the copy's text, were read with LF line ends whatever the file holds.
    // A file committed with LF or mixed line ends keeps what was composed.
    std::string committedLineEnds( const std::string& aPath, const std::string& aText,
                                   const std::optional<std::string>& aTipText ) const
    {
        const std::optional<std::string> committed =
                aTipText ? aTipText : fileAt( m_repo, m_base.commit, aPath );

        if( committed && endsLinesWithCrlf( *committed ) )
            return normaliseLineEndings( aText, true );

        return aText;
    }

    // Both sides changed the text outside the symbols: an answer for one of
    // the file's members decides, else a difference only in the format
    // stamps goes to the newer; none when neither tells.
    std::optional<bool> outerTextVerdict( const std::string&                aPath,
                                          const std::optional<std::string>& aCopy,
                                          const std::optional<std::string>& aTip ) const
    {
        bool anyAnswered = false;
        bool copyWins = false;

        if( const auto holders = m_composer.holders.find( aPath );
            holders != m_composer.holders.end() )
        {
            for( const std::string& id : holders->second )
            {
                if( !m_analysis.answers.contains( id ) )
                    continue;

                anyAnswered = true;

                if( !m_analysis.answered.contains( id ) || T.textOf( id ) != C.textOf( id ) )
                    copyWins = true;
            }
        }

        if( anyAnswered )
            return copyWins;

        if( aTip && aCopy && withoutFormatFields( *aTip ) == withoutFormatFields( *aCopy ) )
            return isNewerFormat( formatVersionOf( *aCopy ), formatVersionOf( *aTip ) );

        return std::nullopt;
    }

    git_repository*        m_repo;
    const fs::path&        m_root;
    TREE                   m_base;
    TREE                   m_tip;
    const CONTENT&         B;
    const CONTENT&         T;
    const CONTENT&         C;
    const UPDATE_ANALYSIS& m_analysis;
    FILE_COMPOSER          m_composer;
    std::set<std::string>  m_attributeFiles;
};

} // namespace


namespace
{

// CONTENT::textIn without the copy: null where the file does not hold the
// member.
const std::string* textHeldIn( const CONTENT& aContent, const std::string& aMemberId,
                               const std::string& aFile )
{
    if( const auto held = aContent.files.find( aMemberId );
        held != aContent.files.end() && held->second == aFile )
        return aContent.findText( aMemberId );

    if( const auto dup = aContent.duplicates.find( aMemberId ); dup != aContent.duplicates.end() )
    {
        const auto text = dup->second.find( aFile );
        return text == dup->second.end() ? nullptr : &text->second;
    }

    return nullptr;
}

} // namespace


MEMBER_PLACE memberPlace( const CONTENT& aContent, const std::string& aMemberId )
{
    MEMBER_PLACE place{ aContent.textOf( aMemberId ), std::string() };

    if( place.text )
        place.file = aContent.fileOf( aMemberId );

    return place;
}


std::string FILE_COMPOSER::Compose( const std::string& aStart, const CONTENT& aCompared,
                                    const std::string& aFile, bool& aHoldsMember )
{
    std::string text = aStart;
    const auto  held = holders.find( aFile );

    if( held == holders.end() )
        return text;

    for( const std::string& id : held->second )
    {
        const MEMBER_PLACE& result = results.at( id );
        const bool          answered = analysis.answered.contains( id );
        const std::string*  freshText =
                result.file == aFile && result.text ? &*result.text : nullptr;

        aHoldsMember = aHoldsMember || freshText;

        // Most holders end as the compared text holds them: told without a
        // copy of either text.
        if( const std::string* oldText = textHeldIn( aCompared, id, aFile );
            ( freshText && oldText ? *freshText == *oldText : freshText == oldText )
            && !( freshText && answered ) )
            continue;

        const std::optional<std::string> fresh =
                freshText ? std::optional<std::string>( *freshText ) : std::nullopt;
        const std::optional<std::string> old = aCompared.textIn( id, aFile );

        if( fresh )
        {
            const bool     fromCopy = fresh == C.textOf( id );
            const CONTENT& source = fromCopy ? C : T;
            const auto     head = source.heads.find( source.fileOf( id ) );

            if( head != source.heads.end()
                && formatVersionOf( head->second ) != formatVersionOf( text ) )
            {
                if( !fromCopy )
                    formatConflicts.insert( id );
                else if( !firstError && answered )
                    firstError = ZvrError( veapi::workspace::INVALID_ARGUMENT,
                                           "The answer for " + id + " is in another format than "
                                                   + aFile + ". " + OLDER_HINT );
                else if( !firstError )
                    firstError = checkFormat( aFile, head->second, text, NEWER_HINT, OLDER_HINT );
            }
        }

        if( fresh != old )
        {
            std::string library;
            std::string name;
            splitMemberId( id, library, name );
            text = spliceSymbol( text, name, fresh );
        }
    }

    return text;
}


WorkspaceError composeUpdate( git_repository* aRepo, const fs::path& aCopyRoot,
                              const std::string& aBaseId, const std::string& aTipId,
                              const CONTENT& aBase, const CONTENT& aTip, const CONTENT& aCopy,
                              const UPDATE_ANALYSIS&          aAnalysis,
                              const std::vector<std::string>& aPathsToWrite,
                              COMPOSITION&                    aComposition )
{
    COMPOSE_RUN run( aRepo, aCopyRoot, aBaseId, aTipId, aBase, aTip, aCopy, aAnalysis );
    return run.run( aPathsToWrite, aComposition );
}
