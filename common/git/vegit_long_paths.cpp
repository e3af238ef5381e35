// Long paths: every repository the back end opens reads "core.longpaths" as
// true through an extra configuration level kept in memory, and new or
// cloned repositories get the setting written into their own configuration.
//
// The level is written by hand against git2/sys/config.h: libgit2's own
// in-memory back-end constructors are not exported by the shared library.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <git2.h>
#include <git2/sys/config.h>
#include <git2/sys/errors.h>

#include "common/git/project_git_utils.h"
#include "common/git/vegit_errors.h"
#include "common/git/vegit_handles.h"
#include "common/git/vegit_trace.h"

namespace VEGIT
{

namespace
{

// The key is in lower case because libgit2 lower-cases section and variable names before a lookup,
// and get compares byte for byte.
const char LONG_PATHS_KEY[] = "core.longpaths";
const char LONG_PATHS_VALUE[] = "true";
const char BACKEND_TYPE[] = "long paths";


// Sets libgit2's last error before answering -1, so a caller that reads the error text after a
// failed callback finds the reason there.
int outOfMemory()
{
    git_error_set_str( GIT_ERROR_NOMEMORY, "out of memory" );
    return -1;
}


int readOnly()
{
    git_error_set_str( GIT_ERROR_CONFIG, "the long path config level is read-only" );
    return -1;
}


// The strings point at the constants above, so freeing an entry never frees them. Only the free
// callback differs: get hands out a heap record, an iterator lends its own.
git_config_entry makeEntry( git_config_level_t aLevel, void ( *aFree )( git_config_entry* ) )
{
    git_config_entry entry{};
    entry.name = LONG_PATHS_KEY;
    entry.value = LONG_PATHS_VALUE;
    entry.backend_type = BACKEND_TYPE;
    entry.include_depth = 0;
    entry.level = aLevel;
    entry.free = aFree;
    return entry;
}

} // namespace


// The one-entry, read-only configuration level. Its first member is
// libgit2's back-end record, so libgit2 hands the same pointer back.
struct LONG_PATH_CONFIG
{
    // Must stay the first member, because self casts libgit2's back-end pointer straight to the
    // whole object.
    git_config_backend parent;
    git_config_level_t level = GIT_CONFIG_LEVEL_APP;

    static LONG_PATH_CONFIG* Create();

private:
    struct ITERATOR
    {
        // First for the same reason: next and freeIterator cast this pointer back to the iterator.
        git_config_iterator parent;
        git_config_entry    entry;
        bool                done = false;
    };

    static LONG_PATH_CONFIG* self( git_config_backend* aBackend )
    {
        return reinterpret_cast<LONG_PATH_CONFIG*>( aBackend );
    }

    static int open( git_config_backend* aBackend, git_config_level_t aLevel,
                     const git_repository* )
    {
        // Kept because the entries built later by get and iterator report this level.
        self( aBackend )->level = aLevel;
        return 0;
    }

    static void freeEntry( git_config_entry* aEntry ) { std::free( aEntry ); }

    static int get( git_config_backend* aBackend, const char* aKey, git_config_entry** aOut )
    {
        // GIT_ENOTFOUND sends libgit2 on to the level of next lower priority, so other keys read
        // as if this level were absent.
        if( std::strcmp( aKey, LONG_PATHS_KEY ) != 0 )
            return GIT_ENOTFOUND;

        // The caller ends the entry through its free callback, so this malloc pairs with the
        // std::free in freeEntry.
        auto* entry = static_cast<git_config_entry*>( std::malloc( sizeof( git_config_entry ) ) );

        if( !entry )
            return outOfMemory();

        *entry = makeEntry( self( aBackend )->level, freeEntry );
        *aOut = entry;
        return 0;
    }

    static int set( git_config_backend*, const char*, const char* ) { return readOnly(); }

    static int setMultivar( git_config_backend*, const char*, const char*, const char* )
    {
        return readOnly();
    }

    static int del( git_config_backend*, const char* ) { return readOnly(); }
    static int delMultivar( git_config_backend*, const char*, const char* ) { return readOnly(); }
    static int lock( git_config_backend* ) { return readOnly(); }
    static int unlock( git_config_backend*, int ) { return readOnly(); }

    // The iterator owns its entry, so the entry's own free does nothing.
    static void keepEntry( git_config_entry* ) {}

    // The first call sets done and lends the entry, the second answers GIT_ITEROVER. The entry
    // lives inside the iterator, so it is valid only until freeIterator runs.
    static int next( git_config_entry** aOut, git_config_iterator* aIter )
    {
        auto* iter = reinterpret_cast<ITERATOR*>( aIter );

        if( iter->done )
            return GIT_ITEROVER;

        iter->done = true;
        *aOut = &iter->entry;
        return 0;
    }

    static void freeIterator( git_config_iterator* aIter )
    {
        delete reinterpret_cast<ITERATOR*>( aIter );
    }

    static int iterator( git_config_iterator** aOut, git_config_backend* aBackend )
    {
        // The nothrow form matters because an exception must not pass through libgit2's C code.
        // The parentheses zero the fields of parent that are not set below.
        auto* iter = new( std::nothrow ) ITERATOR();

        if( !iter )
            return outOfMemory();

        iter->parent.backend = aBackend;
        iter->parent.next = next;
        iter->parent.free = freeIterator;
        iter->entry = makeEntry( self( aBackend )->level, keepEntry );
        *aOut = &iter->parent;
        return 0;
    }

    // Takes nothing from the source, since the one entry is constant. The copy starts at the
    // default level until libgit2 opens it with another.
    static int snapshot( git_config_backend** aOut, git_config_backend* )
    {
        LONG_PATH_CONFIG* copy = Create();

        if( !copy )
            return outOfMemory();

        *aOut = &copy->parent;
        return 0;
    }

    static void release( git_config_backend* aBackend ) { delete self( aBackend ); }
};


LONG_PATH_CONFIG* LONG_PATH_CONFIG::Create()
{
    auto* config = new( std::nothrow ) LONG_PATH_CONFIG();

    if( !config )
        return nullptr;

    // Fills the whole record with defaults, so it must come before the callbacks are assigned.
    git_config_init_backend( &config->parent, GIT_CONFIG_BACKEND_VERSION );
    // Makes libgit2 pass over this level when it looks for one to write to, so settings still go
    // to a configuration file.
    config->parent.readonly = 1;
    config->parent.open = open;
    config->parent.get = get;
    config->parent.set = set;
    config->parent.set_multivar = setMultivar;
    config->parent.del = del;
    config->parent.del_multivar = delMultivar;
    config->parent.iterator = iterator;
    config->parent.snapshot = snapshot;
    config->parent.lock = lock;
    config->parent.unlock = unlock;
    config->parent.free = release;
    return config;
}


// Writes the setting only when it reads as missing, false or unreadable. The read covers all
// levels, so once AddLongPathsLevel has run on the repository it finds true and nothing is written
// to the file.
int PROJECT_GIT_UTILS::AllowLongPaths( git_repository* aRepo )
{
    OWNED_HANDLE<git_config> config;

    if( int rc = Fill( config, git_repository_config, aRepo ); rc < 0 )
        return rc;

    int enabled = 0;

    if( git_config_get_bool( &enabled, config.get(), LONG_PATHS_KEY ) == 0 && enabled )
        return 0;

    return git_config_set_bool( config.get(), LONG_PATHS_KEY, 1 );
}


// The application level outranks the repository's own file: with "core.longpaths" set to false
// there, reads through this configuration still give true.
int PROJECT_GIT_UTILS::AddLongPathsLevel( git_repository* aRepo )
{
    OWNED_HANDLE<git_config> config;

    if( int rc = Fill( config, git_repository_config, aRepo ); rc < 0 )
        return rc;

    LONG_PATH_CONFIG* level = LONG_PATH_CONFIG::Create();

    if( !level )
        return outOfMemory();

    // On success the configuration owns the level. The final 0 means no replacing, so a level
    // already present at this priority gives GIT_EEXISTS.
    int rc = git_config_add_backend( config.get(), &level->parent, GIT_CONFIG_LEVEL_APP, aRepo, 0 );

    if( rc == 0 )
        return 0;

    // After any failure the level still belongs to this function, including when the repository
    // already has one, so it is freed before the result is sorted out.
    level->parent.free( &level->parent );

    // The repository already carries the level: attaching again is harmless.
    if( rc == GIT_EEXISTS )
        return 0;

    wxLogTrace( VEGIT_TRACE_MASK, "Cannot attach the long path config: %s", LastGitErrorText() );
    return rc;
}


int PROJECT_GIT_UTILS::AttachLongPaths( git_repository* aRepo )
{
    return AddLongPathsLevel( aRepo );
}

} // namespace VEGIT
