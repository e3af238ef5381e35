#include "common/git/vegit_git_lock_notes.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <git2.h>

#include "common/git/libgit_primitives.h"
#include "common/git/vegit_files.h"

namespace fs = std::filesystem;

namespace VEGIT
{

namespace
{

const fs::path PROC = "/proc";


// Who wrote a note: the boot it ran in, its process id and the start time
// the kernel gives that process (clock ticks since boot), which tells the
// process apart from a later one that got the same id.
struct WRITER
{
    std::string boot;
    long        pid = 0;
    std::string start;
};


struct NOTE
{
    WRITER                writer;
    std::vector<fs::path> locks;
};


std::string firstLine( const std::string& aText )
{
    return aText.substr( 0, aText.find( '\n' ) );
}


std::string bootId()
{
    std::string bytes;

    if( ReadFile( "/proc/sys/kernel/random/boot_id", bytes ) )
        return std::string();

    return firstLine( bytes );
}


// The 22nd field of /proc/<pid>/stat; none when the process does not exist
// (or /proc cannot tell).
std::optional<std::string> startTicksOf( long aPid )
{
    std::string bytes;

    if( ReadFile( ( PROC / std::to_string( aPid ) / "stat" ).string(), bytes ) )
        return std::nullopt;

    // The command name in parentheses may hold blanks and parentheses: the
    // fields are counted from the last ")", which ends it (field 2).
    const size_t close = bytes.rfind( ')' );

    if( close == std::string::npos )
        return std::nullopt;

    std::istringstream fields( bytes.substr( close + 1 ) );
    std::string        field;

    for( int number = 3; number <= 22 && fields >> field; ++number )
    {
        if( number == 22 )
            return field;
    }

    return std::nullopt;
}


WRITER thisProcess()
{
    const long pid = static_cast<long>( ::getpid() );
    return WRITER{ bootId(), pid, startTicksOf( pid ).value_or( "" ) };
}


// Only a certainly finished writer counts as gone: a process that cannot be
// looked at is taken to be running.
bool writerGone( const WRITER& aWriter )
{
    const std::string boot = bootId();

    if( !boot.empty() && !aWriter.boot.empty() && boot != aWriter.boot )
        return true;

    if( aWriter.pid <= 0 || aWriter.start.empty() )
        return false;

    if( const std::optional<std::string> start = startTicksOf( aWriter.pid ) )
        return *start != aWriter.start;

    return ::kill( static_cast<pid_t>( aWriter.pid ), 0 ) != 0 && errno == ESRCH;
}


std::string noteText( const WRITER& aWriter, const std::vector<fs::path>& aLocks )
{
    std::string text = "boot " + aWriter.boot + "\npid " + std::to_string( aWriter.pid )
                       + "\nstart " + aWriter.start + "\n";

    for( const fs::path& lock : aLocks )
        text += "lock " + lock.string() + "\n";

    return text;
}


std::optional<NOTE> readNote( const fs::path& aPath )
{
    std::string bytes;

    if( ReadFile( aPath.string(), bytes ) )
        return std::nullopt;

    NOTE               note;
    std::istringstream lines( bytes );

    for( std::string line; std::getline( lines, line ); )
    {
        const size_t      blank = line.find( ' ' );
        const std::string key = line.substr( 0, blank );
        const std::string value = blank == std::string::npos ? "" : line.substr( blank + 1 );

        if( key == "boot" )
            note.writer.boot = value;
        else if( key == "pid" )
            note.writer.pid = std::strtol( value.c_str(), nullptr, 10 );
        else if( key == "start" )
            note.writer.start = value;
        else if( key == "lock" && !value.empty() )
            note.locks.emplace_back( value );
    }

    return note;
}


// Every file some running process holds open, as the links of /proc/*/fd
// name them; none when /proc cannot be listed, so that nothing is taken for
// unused.
std::optional<std::set<fs::path>> openFiles()
{
    std::error_code        ec;
    fs::directory_iterator processes( PROC, ec );

    if( ec )
        return std::nullopt;

    std::set<fs::path> open;

    for( const fs::directory_entry& process : processes )
    {
        const std::string name = process.path().filename().string();

        if( name.empty() || name.find_first_not_of( "0123456789" ) != std::string::npos )
            continue;

        // Processes of other users cannot be looked into; git run by this
        // user can.
        std::error_code        skipped;
        fs::directory_iterator fds( process.path() / "fd", skipped );

        if( skipped )
            continue;

        for( const fs::directory_entry& fd : fds )
        {
            std::error_code gone;
            const fs::path  target = fs::read_symlink( fd.path(), gone );

            if( !gone )
                open.insert( target );
        }
    }

    return open;
}


bool madeNoEarlierThan( const fs::path& aFile, const struct stat& aNote )
{
    struct stat file
    {};

    if( ::lstat( aFile.c_str(), &file ) != 0 )
        return false;

    if( file.st_mtim.tv_sec != aNote.st_mtim.tv_sec )
        return file.st_mtim.tv_sec > aNote.st_mtim.tv_sec;

    return file.st_mtim.tv_nsec >= aNote.st_mtim.tv_nsec;
}


// Removes the note's stale lock files into aRemoved; false when a lock file
// was left because nothing could tell whether a process holds it open.
bool clearNote( const fs::path& aNotePath, const NOTE& aNote,
                std::optional<std::set<fs::path>>& aOpen, std::vector<fs::path>& aRemoved )
{
    struct stat noteStat
    {};

    if( ::stat( aNotePath.c_str(), &noteStat ) != 0 )
        return false;

    for( const fs::path& lock : aNote.locks )
    {
        std::error_code ec;

        if( !fs::exists( fs::symlink_status( lock, ec ) ) || !madeNoEarlierThan( lock, noteStat ) )
            continue;

        // Looked up once, and only when a lock is left behind at all.
        if( !aOpen )
            aOpen = openFiles();

        if( !aOpen )
            return false;

        if( aOpen->count( lock ) )
            continue;

        if( fs::remove( lock, ec ) && !ec )
            aRemoved.push_back( lock );
    }

    return true;
}


fs::path notesFolder( git_repository* aRepo )
{
    const char* common = git_repository_commondir( aRepo );
    return common && *common ? fs::path( common ) / GIT_LOCK_NOTES_FOLDER : fs::path();
}

} // namespace


std::vector<fs::path> GitLockFilesOf( git_repository* aRepo )
{
    std::vector<fs::path> locks;

    if( !aRepo )
        return locks;

    // As /proc names open files: absolute, with links resolved.
    std::error_code ec;
    const fs::path  gitFolder = fs::weakly_canonical( git_repository_path( aRepo ), ec );
    const fs::path  common = fs::weakly_canonical( git_repository_commondir( aRepo ), ec );

    if( ec || gitFolder.empty() || common.empty() )
        return locks;
    locks.push_back( gitFolder / "index.lock" );
    locks.push_back( gitFolder / "HEAD.lock" );
    locks.push_back( common / "packed-refs.lock" );

    OWNED_HANDLE<git_reference> head;

    if( Fill( head, git_reference_lookup, aRepo, "HEAD" ) == 0
        && git_reference_type( head.get() ) == GIT_REFERENCE_SYMBOLIC )
    {
        const std::string target = git_reference_symbolic_target( head.get() );

        if( target.starts_with( "refs/" ) && target.find( ".." ) == std::string::npos )
            locks.push_back( common / ( target + ".lock" ) );
    }

    return locks;
}


GIT_LOCK_NOTE::GIT_LOCK_NOTE( git_repository* aRepo )
{
    static std::atomic<unsigned> serial{ 0 };

    const fs::path  folder = aRepo ? notesFolder( aRepo ) : fs::path();
    std::error_code ec;

    if( folder.empty() )
        return;

    fs::create_directories( folder, ec );

    if( ec )
        return;

    const WRITER   writer = thisProcess();
    const fs::path path =
            folder / ( std::to_string( writer.pid ) + "." + std::to_string( ++serial ) );

    // A note answers for a program that was killed, whose writes the system
    // still holds; git's lock files and what they guard are not flushed
    // either, and a flush here would double the time of a check-in.
    if( WriteFileAtomicUnflushed( path.string(), noteText( writer, GitLockFilesOf( aRepo ) ) ) )
        return;

    m_path = path;
}


GIT_LOCK_NOTE::~GIT_LOCK_NOTE()
{
    if( m_path.empty() )
        return;

    std::error_code ignored;
    fs::remove( m_path, ignored );
}


bool GitLockNotesLeft( git_repository* aRepo )
{
    std::error_code ec;
    return aRepo && !fs::is_empty( notesFolder( aRepo ), ec ) && !ec;
}


std::vector<fs::path> ClearStaleGitLocks( git_repository* aRepo )
{
    std::vector<fs::path> removed;

    if( !aRepo )
        return removed;

    std::error_code        ec;
    fs::directory_iterator notes( notesFolder( aRepo ), ec );

    if( ec )
        return removed;

    std::optional<std::set<fs::path>> open;

    for( const fs::directory_entry& entry : notes )
    {
        // A note being written has a temporary name that starts with its
        // writer's process id; one whose writer was killed is of no use.
        if( entry.path().extension() == ".tmp" )
        {
            const long pid = std::strtol( entry.path().filename().c_str(), nullptr, 10 );

            if( pid > 0 && ::kill( static_cast<pid_t>( pid ), 0 ) != 0 && errno == ESRCH )
                fs::remove( entry.path(), ec );

            continue;
        }

        const std::optional<NOTE> note = readNote( entry.path() );

        if( !note || !writerGone( note->writer ) )
            continue;

        if( clearNote( entry.path(), *note, open, removed ) )
            fs::remove( entry.path(), ec );
    }

    return removed;
}

} // namespace VEGIT
