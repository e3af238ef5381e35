/*
 * Converts text between git's bytes and wxString, builds and takes apart commit messages, and
 * turns a few libgit2 look-ups into plain values. ComposeCommitMessage() and SplitCommitMessage()
 * both start from normalisedText(), so each works on LF line ends and trimmed text. A failed
 * look-up or parse comes back as an empty value or null, so callers need no libgit2 result codes.
 */
#include "common/git/vegit_commit_message.h"

#include <wx/arrstr.h>
#include <wx/intl.h>
#include <wx/strconv.h>

#include "common/git/libgit_primitives.h"
#include "common/git/vegit_errors.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_trace.h"

namespace VEGIT
{

namespace
{

// Line ends as git writes them, white space gone at both ends.
wxString normalisedText( const wxString& aText )
{
    wxString text = aText;
    text.Replace( wxS( "\r\n" ), wxS( "\n" ) );
    text.Trim( true );
    text.Trim( false );
    return text;
}


bool hasLine( const wxString& aMessage, const wxString& aLine )
{
    for( wxString line : wxSplit( aMessage, '\n', '\\' ) )
    {
        // Only the right end is trimmed, so an indented copy of the line does not count as the
        // line. The comparison is case-sensitive.
        if( line.Trim( true ) == aLine )
            return true;
    }

    return false;
}

} // namespace


wxString DecodeRepoText( const char* aText )
{
    if( !aText || !*aText )
        return wxString();

    wxString text = wxString::FromUTF8( aText );

    // FromUTF8() answers an empty string for invalid UTF-8. Empty input has already left above, so
    // an empty result here can only mean bad bytes.
    if( !text.IsEmpty() )
        return text;

    // ISO 8859-1 gives every byte a character, so this step cannot fail. A lone byte 0xE9, which
    // is invalid as UTF-8, becomes "é".
    return wxString( aText, wxConvISO8859_1 );
}


wxString BranchNameError( const wxString& aName )
{
    // The tests down to the slash give the common mistakes a message of their own; git's check
    // below catches the rest with a general one.
    if( aName.IsEmpty() )
        return wxGetTranslation( wxS( "Enter a name for the branch." ) );

    if( aName.Contains( wxS( " " ) ) )
        return wxGetTranslation( wxS( "A branch name cannot contain spaces." ) );

    if( aName.StartsWith( wxS( "-" ) ) )
        return wxGetTranslation( wxS( "A branch name cannot start with a dash." ) );

    if( aName.Contains( wxS( ".." ) ) )
        return wxGetTranslation( wxS( "A branch name cannot contain two dots in a row." ) );

    if( aName.EndsWith( wxS( "/" ) ) )
        return wxGetTranslation( wxS( "A branch name cannot end with a slash." ) );

    int valid = 0;

    // The return value tells whether the check ran, and `valid` holds its verdict. Both must be
    // good for the name to pass.
    if( git_branch_name_is_valid( &valid, aName.utf8_str() ) != 0 || !valid )
        return wxString::Format( wxGetTranslation( wxS( "'%s' is not a valid branch name." ) ),
                                 aName );

    return wxString();
}


wxString BusyMessage()
{
    return wxGetTranslation(
            wxS( "Another git operation is in progress. Try again in a moment." ) );
}


void CollectDiffDeltas( git_diff*                                           aDiff,
                        const std::function<void( const git_diff_delta& )>& aVisit )
{
    if( !aDiff )
        return;

    const size_t count = git_diff_num_deltas( aDiff );

    for( size_t i = 0; i < count; ++i )
    {
        // The delta belongs to the diff, so aVisit must copy what it wants to keep after the diff
        // is freed.
        if( const git_diff_delta* delta = git_diff_get_delta( aDiff, i ) )
            aVisit( *delta );
    }
}


wxString ComposeCommitMessage( const wxString& aSubject, const wxString& aBody,
                               const wxString& aSignOffIdentity )
{
    wxString       message = normalisedText( aSubject );
    const wxString body = normalisedText( aBody );

    if( !body.IsEmpty() )
        message += wxS( "\n\n" ) + body;

    if( !aSignOffIdentity.IsEmpty() )
    {
        const wxString signOff = wxS( "Signed-off-by: " ) + aSignOffIdentity;

        // Composing a message twice must not sign it twice.
        if( !hasLine( message, signOff ) )
            message += wxS( "\n\n" ) + signOff;
    }

    return message;
}


void SplitCommitMessage( const wxString& aMessage, wxString& aSubject, wxString& aBody )
{
    const wxString text = normalisedText( aMessage );
    const int      lineEnd = text.Find( '\n' );

    if( lineEnd == wxNOT_FOUND )
    {
        aSubject = text;
        aBody.clear();
        return;
    }

    // "Fix\r\n\r\nWhy" is normalised to "Fix\n\nWhy", so lineEnd is 3. The subject is "Fix", Mid(
    // 4 ) gives "\nWhy", and the trim leaves "Why".
    aSubject = text.Left( lineEnd );
    aBody = text.Mid( lineEnd + 1 );
    aBody.Trim( false );
}


std::vector<std::pair<std::string, std::string>> MessageTrailers( const std::string& aMessage )
{
    std::vector<std::pair<std::string, std::string>> trailers;
    git_message_trailer_array                        array = {};

    if( git_message_trailers( &array, aMessage.c_str() ) != 0 )
        return trailers;

    // The pairs hold std::string copies, so they outlive the array, which is freed right after the
    // loop.
    for( size_t i = 0; i < array.count; ++i )
        trailers.emplace_back( array.trailers[i].key, array.trailers[i].value );

    git_message_trailer_array_free( &array );
    return trailers;
}


bool IsOstrelRecordRef( const wxString& aRefName )
{
    // The closing slash is part of each prefix, so "refs/ostrelish/x" does not match.
    return aRefName.StartsWith( wxS( "refs/ostrel/" ) )
           || aRefName.StartsWith( wxS( "refs/ostrel-remote/" ) )
           || aRefName.StartsWith( wxS( "refs/tags/ostrel/" ) );
}


wxString ConfiguredSSHCommand( git_repository* aRepo )
{
    OWNED_HANDLE<git_config> config;
    const int                rc = aRepo ? Fill( config, git_repository_config, aRepo )
                                        : Fill( config, git_config_open_default );

    if( rc != 0 )
        return wxString();

    OWNED_HANDLE<git_config_entry> entry;

    if( Fill( entry, git_config_get_entry, config.get(), "core.sshCommand" ) != 0 )
        return wxString();

    // The value belongs to the entry, so it is converted to a string before the handle goes out of
    // scope.
    return wxString::FromUTF8( entry->value );
}


git_tree* ResolveRefToTree( git_repository* aRepo, const wxString& aRevision )
{
    if( !aRepo )
        return nullptr;

    OWNED_HANDLE<git_object> object;

    if( Fill( object, git_revparse_single, aRepo, aRevision.utf8_str() ) != 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "git_revparse_single failed for ref '%s': %s", aRevision,
                    LastGitErrorText() );
        return nullptr;
    }

    git_object* tree = nullptr;

    // Peeling follows a tag to its commit and a commit to its tree. It fails for a blob, which has
    // no tree to lead to.
    if( git_object_peel( &tree, object.get(), GIT_OBJECT_TREE ) != 0 )
    {
        wxLogTrace( VEGIT_TRACE_MASK, "git_object_peel to tree failed for '%s': %s", aRevision,
                    LastGitErrorText() );
        return nullptr;
    }

    // The peel asked for GIT_OBJECT_TREE, so the cast holds. The result is a reference of its own
    // and stays valid when `object` is released.
    return reinterpret_cast<git_tree*>( tree );
}

} // namespace VEGIT
