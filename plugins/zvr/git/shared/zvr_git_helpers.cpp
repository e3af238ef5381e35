/*
 * Supplies the small pieces the git request handlers share: ready-made errors, the commit author,
 * the repository's action lock, git error text, hashing, random ids and path classification. The
 * functions keep no state between calls; what they need comes in as arguments, apart from the
 * error text, which is taken from libgit2's last error. Texts cross between UTF-8 strings and
 * wxString through the trimming helpers, so blanks around a name never reach the author choice.
 * Random ids are drawn from a ChaCha generator built anew for each id.
 */
#include "plugins/zvr/git/shared/zvr_git_helpers.h"

#include <array>
#include <cstdint>
#include <random>

#include <git2.h>
#include <wx/string.h>

#include "common/git/common_settings.h"
#include "common/git/vegit_author_config.h"
#include "common/git/vegit_remote_url.h"
#include "common/git/vegit_repo_lock.h"
#include "common/git/vegit_error_info.h"
#include "plugins/zvr/git/shared/zvr_repo_hold.h"

using veapi::workspace::WorkspaceError;

namespace
{

constexpr int ACTION_LOCK_WAIT_MS = 5000;


std::string trimmedUtf8( wxString aText )
{
    aText.Trim( true ).Trim( false );
    return std::string( aText.utf8_str() );
}


wxString trimmed( const std::string& aUtf8 )
{
    // FromUTF8 yields an empty string for malformed UTF-8, so a badly encoded name counts as no
    // name at all.
    wxString text = wxString::FromUTF8( aUtf8.data(), aUtf8.size() );
    text.Trim( true ).Trim( false );
    return text;
}


GitUserConfig trimmed( const GitUserConfig& aConfig )
{
    GitUserConfig out;
    out.name = aConfig.name;
    out.email = aConfig.email;
    out.name.Trim( true ).Trim( false );
    out.email.Trim( true ).Trim( false );
    // The flags are worked out after the trim, not copied: a configured name of blanks only must
    // count as unset.
    out.hasName = !out.name.empty();
    out.hasEmail = !out.email.empty();
    return out;
}


// ChaCha with 12 rounds, its state keyed and nonced from the system's random
// source; the counter starts at 0.
struct ZVR_CHACHA
{
    std::array<uint32_t, 16> state{};
    std::array<uint32_t, 16> block{};
    // Index of the next unused word of block; 16 means used up, so the very first draw computes a
    // block.
    uint64_t                 next = 16;

    ZVR_CHACHA()
    {
        // "expand 32-byte k" as little-endian words.
        state[0] = 0x61707865;
        state[1] = 0x3320646e;
        state[2] = 0x79622d32;
        state[3] = 0x6b206574;

        std::random_device source;

        // Words 4 to 11 are the key and 14 and 15 the nonce. Words 12 and 13 are filled here too,
        // but they are the block counter and are cleared below.
        for( size_t i = 4; i < 16; ++i )
            state[i] = static_cast<uint32_t>( source() );

        state[12] = 0;
        state[13] = 0;
    }

    static uint32_t rotl( uint32_t aValue, int aBits )
    {
        // aBits must lie between 1 and 31: with 0 the right shift would be by 32, which is
        // undefined for a 32-bit value.
        return ( aValue << aBits ) | ( aValue >> ( 32 - aBits ) );
    }

    static void quarterRound( std::array<uint32_t, 16>& x, int a, int b, int c, int d )
    {
        x[a] += x[b];
        x[d] = rotl( x[d] ^ x[a], 16 );
        x[c] += x[d];
        x[b] = rotl( x[b] ^ x[c], 12 );
        x[a] += x[b];
        x[d] = rotl( x[d] ^ x[a], 8 );
        x[c] += x[d];
        x[b] = rotl( x[b] ^ x[c], 7 );
    }

    void computeBlock()
    {
        std::array<uint32_t, 16> x = state;

        // Each pass is two rounds, one over the columns and one over the diagonals, so six passes
        // make the twelve.
        for( int round = 0; round < 6; ++round )
        {
            quarterRound( x, 0, 4, 8, 12 );
            quarterRound( x, 1, 5, 9, 13 );
            quarterRound( x, 2, 6, 10, 14 );
            quarterRound( x, 3, 7, 11, 15 );
            quarterRound( x, 0, 5, 10, 15 );
            quarterRound( x, 1, 6, 11, 12 );
            quarterRound( x, 2, 7, 8, 13 );
            quarterRound( x, 3, 4, 9, 14 );
        }

        // Adding the input state back keeps the permutation from being run backwards from the
        // output to the key.
        for( size_t i = 0; i < 16; ++i )
            block[i] = x[i] + state[i];

        // Words 12 and 13 form one 64-bit counter: when the low word wraps to 0, the carry goes
        // into the high one.
        if( ++state[12] == 0 )
            ++state[13];
    }

    uint32_t draw()
    {
        if( next == 16 )
        {
            computeBlock();
            next = 0;
        }

        return block[next++];
    }
};

} // namespace


WorkspaceError ZvrCancelledError()
{
    return ZvrError( veapi::workspace::CANCELLED, "Cancelled" );
}


WorkspaceError noRemoteError()
{
    return ZvrError( veapi::workspace::NOT_SUPPORTED,
                     "The repository has no remote to share editing through" );
}


bool ZvrIsRefusal( const WorkspaceError& aError )
{
    switch( aError.code() )
    {
        case veapi::workspace::CREDENTIALS_REQUIRED:
        case veapi::workspace::CREDENTIALS_REJECTED:
        case veapi::workspace::REFUSED_BY_SERVER:
        case veapi::workspace::HOST_KEY_UNTRUSTED:
            return true;
        default:
            return false;
    }
}


std::string ZVR_AUTHOR::DisplayName() const
{
    return name.empty() ? std::string( "Ostrel" ) : name;
}


std::string ZVR_AUTHOR::Email() const
{
    return email.empty() ? std::string( "local" ) : email;
}


ZVR_AUTHOR ZvrCommitAuthor( git_repository* aRepo, const veapi::workspace::Account& aAccount,
                            const std::string& aRemoteUser )
{
    GitUserConfig local;
    GitUserConfig global;
    VEGIT::ReadAuthorConfig( aRepo, local, global );

    COMMON_SETTINGS::GIT settings;
    settings.useGitIdentity = false;
    settings.authorName = trimmed( aAccount.display_name() );
    settings.authorEmail = trimmed( aAccount.email() );

    const GitUserConfig author = VEGIT::ResolveAuthor(
            settings, trimmed( local ), trimmed( global ), trimmed( aRemoteUser ), wxString() );
    return ZVR_AUTHOR{ trimmedUtf8( author.name ), trimmedUtf8( author.email ) };
}


WorkspaceError ZvrAcquireActionLock( VEGIT::REPO_ACTION_LOCK* aLock )
{
    // The repository mutex is given up during the wait, so what a caller read from the repository
    // before this call may be out of date after it.
    if( !aLock )
        return ZvrError( veapi::workspace::INTERNAL_ERROR, "The repository has no git directory" );

    int rc = 0;

    {
        // The holder may be a request of this process waiting on the
        // network, which needs the repository mutex back to finish; and
        // nothing else of the workspace has to wait for the lock.
        ZVR_REPO_HOLD::AWAY away;
        rc = aLock->Acquire( ACTION_LOCK_WAIT_MS );
    }

    // A lock still held when the wait runs out is reported as BUSY, which invites a retry; other
    // failures are internal errors.
    if( rc == GIT_ELOCKED )
        return ZvrError( veapi::workspace::BUSY, "Another git operation is running; try again" );

    if( rc != 0 )
        return ZvrError( veapi::workspace::INTERNAL_ERROR,
                         "Cannot lock the repository: " + aLock->Error() );

    return ZvrOk();
}


std::string ZvrGitErrorText()
{
    // libgit2 keeps its last error per thread, so call this on the thread that failed, before
    // another libgit2 call replaces the text.
    const VEGIT_ERROR_INFO error = VEGIT::GetLastGitErrorInfo( 0 );

    if( error.message.empty() )
        return "git error";

    // The text may quote a server's answer or an address: neither its user
    // information nor control characters may reach a reply.
    const wxString shown =
            VEGIT::PrintableServerText( VEGIT::StripEmbeddedUserinfo( error.message ) );
    return shown.empty() ? std::string( "git error" ) : std::string( shown.utf8_str() );
}


veapi::workspace::WorkspaceError ZvrGitFolderRefusal( const std::string& aLocalPath )
{
    return ZvrError( veapi::workspace::INVALID_ARGUMENT,
                     aLocalPath + " lies in a git folder, where nothing is copied" );
}


uint64_t ZvrFnv1a64( std::string_view aBytes, uint64_t aHash )
{
    return OstrelFnv1a64( aBytes, aHash );
}


uint64_t ZvrFnv1aField( std::string_view aField, uint64_t aHash )
{
    // The NUL ahead of each field marks where it starts: "ab", "c" hashes 00 61 62 00 63, while
    // "a", "bc" hashes 00 61 00 62 63. The explicit length 1 is needed, as a view made from the
    // bare literal would be empty.
    return ZvrFnv1a64( aField, ZvrFnv1a64( std::string_view( "\0", 1 ), aHash ) );
}


std::string ZvrRandomUuid()
{
    ZVR_CHACHA              chacha;
    std::array<uint8_t, 16> bytes{};

    for( size_t word = 0; word < 4; ++word )
    {
        const uint32_t value = chacha.draw();

        // Shifting fixes the byte order whatever the machine: 0x11223344 is stored as 44 33 22 11.
        for( size_t i = 0; i < 4; ++i )
            bytes[word * 4 + i] = static_cast<uint8_t>( value >> ( 8 * i ) );
    }

    // The high four bits become 4, the UUID version for random ids: 0xab turns into 0x4b.
    bytes[6] = static_cast<uint8_t>( ( bytes[6] & 0x0f ) | 0x40 );
    // The top two bits become 10, the standard variant, so this byte's first digit is 8, 9, a or
    // b: 0xff turns into 0xbf.
    bytes[8] = static_cast<uint8_t>( ( bytes[8] & 0x3f ) | 0x80 );

    static constexpr char HEX[] = "0123456789abcdef";
    std::string           text;
    text.reserve( 36 );

    for( size_t i = 0; i < bytes.size(); ++i )
    {
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0x0f];

        // Hyphens after bytes 3, 5, 7 and 9 give the 8-4-4-4-12 grouping: 32 digits and 4 hyphens,
        // the 36 reserved above.
        if( i == 3 || i == 5 || i == 7 || i == 9 )
            text += '-';
    }

    return text;
}


std::string ZvrValidUtf8( const std::string& aText )
{
    if( aText.empty() )
        return aText;

    // The conversion serves only as a test: valid text is returned byte for byte, and one
    // malformed sequence drops the whole text instead of being repaired.
    return wxString::FromUTF8( aText.data(), aText.size() ).empty() ? std::string() : aText;
}


// The result points into aPath's characters, so these must outlive it. "lib/a.txt" gives "a.txt",
// a path without a slash gives itself, and one ending in a slash gives an empty view.
std::string_view ZvrLeafNameView( std::string_view aPath )
{
    const size_t slash = aPath.rfind( '/' );
    return slash == std::string_view::npos ? aPath : aPath.substr( slash + 1 );
}


std::string ZvrLeafName( const std::string& aPath )
{
    return std::string( ZvrLeafNameView( aPath ) );
}


veapi::workspace::DocumentKind ZvrDocumentKind( const std::string& aPath )
{
    struct ENDING
    {
        std::string_view               text;
        veapi::workspace::DocumentKind kind;
    };

    static constexpr ENDING ENDINGS[] = {
        { ".ostrel_pro", veapi::workspace::DOCUMENT_KIND_PROJECT },
        { ".ostrel_sch", veapi::workspace::DOCUMENT_KIND_SCHEMATIC },
        { ".ostrel_pcb", veapi::workspace::DOCUMENT_KIND_BOARD },
        { ".ostrel_sym", veapi::workspace::DOCUMENT_KIND_SYMBOL },
        { ".ostrel_mod", veapi::workspace::DOCUMENT_KIND_FOOTPRINT },
        { ".ostrel_fpdir", veapi::workspace::DOCUMENT_KIND_FOOTPRINT },
    };

    for( const ENDING& ending : ENDINGS )
    {
        // The comparison is case-sensitive and looks at the very end of the path: "x.ostrel_pcb"
        // is a board, but "x.OSTREL_PCB" and "x.ostrel_fpdir/" both fall through to OTHER.
        if( std::string_view( aPath ).ends_with( ending.text ) )
            return ending.kind;
    }

    return veapi::workspace::DOCUMENT_KIND_OTHER;
}
