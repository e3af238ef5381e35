#include <gtest/gtest.h>

#include "common/git/vegit_remote_url.h"

namespace
{

wxString W( const char* aUtf8 )
{
    return wxString::FromUTF8( aUtf8 );
}

std::string U( const wxString& aText )
{
    return std::string( aText.utf8_str() );
}

} // namespace


TEST( REMOTE_URL_TEST, ParsesEveryForm )
{
    struct CASE
    {
        const char* address;
        int         kind;
        const char* url; // nullptr: the address unchanged
        const char* user;
        const char* password;
        const char* host;
        int         port;
    };

    const CASE cases[] = {
        // Drive and plain paths are local, nothing else set.
        { "C:\\work\\repo", 2, nullptr, "", "", "", 0 },
        { "c:repo", 2, nullptr, "", "", "", 0 },
        { "h:repo", 2, nullptr, "", "", "", 0 },
        { "/srv/git/repo.git", 2, nullptr, "", "", "", 0 },
        { "dir/sub:file", 2, nullptr, "", "", "", 0 },
        { ":repo", 2, nullptr, "", "", "", 0 },
        { "file:///srv/repo", 2, nullptr, "", "", "", 0 },
        { "ftp://user:pw@host/repo", 2, nullptr, "", "", "", 0 },

        // The scp-like form.
        { "git@example.com:team/repo.git", 1, nullptr, "git", "", "example.com", 0 },
        { "example.com:team/repo.git", 1, nullptr, "", "", "example.com", 0 },
        { "[git@example.com:2222]:repo", 1, nullptr, "git", "", "example.com", 2222 },
        { "[example.com:22]:repo", 1, nullptr, "", "", "example.com", 22 },
        { "[::1]:repo", 1, nullptr, "", "", "::1", 0 },
        { "git@[fe80::1]:repo", 1, nullptr, "git", "", "fe80::1", 0 },
        { "host:", 1, nullptr, "", "", "", 0 },
        { "us%40er@host:repo", 1, nullptr, "us%40er", "", "host", 0 },
        { "[git@host:99999]:repo", 1, nullptr, "git", "", "host", -1 },

        // Web and SSH addresses with a scheme.
        { "https://example.com/team/repo.git", 0, nullptr, "", "", "example.com", 0 },
        { "HTTPS://Example.COM/repo", 0, nullptr, "", "", "Example.COM", 0 },
        { "http://host:8080/repo", 0, nullptr, "", "", "host", 8080 },
        { "https://alice:p%40ss%3Aword@example.com:8443/repo", 0, "https://example.com:8443/repo",
          "alice", "p@ss:word", "example.com", 8443 },
        { "ssh://alice:p%40ss@example.com:8443/repo", 1, "ssh://alice@example.com:8443/repo",
          "alice", "p@ss", "example.com", 8443 },
        { "ssh://git@example.com/repo", 1, nullptr, "git", "", "example.com", 0 },
        { "git+ssh://git@host/repo", 1, nullptr, "git", "", "host", 0 },
        { "ssh+git://host/repo", 1, nullptr, "", "", "host", 0 },
        { "https://a@b@host/repo", 0, "https://host/repo", "a@b", "", "host", 0 },
        { "https://host/path@with-at", 0, nullptr, "", "", "host", 0 },
        { "https://:secret@host/repo", 0, "https://host/repo", "", "secret", "host", 0 },
        { "ssh://:secret@host/repo", 1, "ssh://host/repo", "", "secret", "host", 0 },
        { "https://[2001:db8::1]:8443/repo", 0, nullptr, "", "", "2001:db8::1", 8443 },
        { "https://[2001:db8::1]/repo", 0, nullptr, "", "", "2001:db8::1", 0 },
        { "https://h%C3%A9st/repo", 0, nullptr, "", "", "h\xC3\xA9st", 0 },
        { "https://us%FFer@host/repo", 0, "https://host/repo", "us%FFer", "", "host", 0 },
        { "https://host:abc/repo", 0, nullptr, "", "", "host", -1 },
        { "https://host:0/repo", 0, nullptr, "", "", "host", -1 },
        { "https://host:65536/repo", 0, nullptr, "", "", "host", -1 },
        { "https://host:65535?x", 0, nullptr, "", "", "host", 65535 },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.address );
        VEGIT::REMOTE_URL parsed = VEGIT::ParseRemoteURL( W( c.address ) );
        EXPECT_EQ( c.kind, parsed.kind );
        EXPECT_EQ( c.url ? c.url : c.address, U( parsed.url ) );
        EXPECT_EQ( c.user, U( parsed.user ) );
        EXPECT_EQ( c.password, U( parsed.password ) );
        EXPECT_EQ( c.host, U( parsed.host ) );
        EXPECT_EQ( c.port, parsed.port );
    }
}


TEST( REMOTE_URL_TEST, CredentialServerAndRealm )
{
    struct CASE
    {
        const char* address;
        const char* server;
        const char* realm;
    };

    const CASE cases[] = {
        { "https://Example.COM/repo", "example.com", "https://example.com" },
        { "HTTPS://example.com:443/repo", "example.com", "https://example.com" },
        { "https://example.com:8443/repo", "example.com:8443", "https://example.com:8443" },
        { "http://example.com:80/repo", "example.com", "http://example.com" },
        { "http://example.com:443/repo", "example.com:443", "http://example.com:443" },
        { "https://user:pw@example.com/repo", "example.com", "https://example.com" },
        { "https://[2001:DB8::1]/repo", "[2001:db8::1]", "https://[2001:db8::1]" },
        { "https://[2001:db8::1]:8443/repo", "[2001:db8::1]:8443", "https://[2001:db8::1]:8443" },
        { "https://host:99999/repo", "", "" },
        { "ssh://git@example.com/repo", "example.com", "" },
        { "ssh://git@example.com:2222/repo", "example.com:2222", "" },
        { "git@Example.com:repo", "example.com", "" },
        { "[git@example.com:22]:repo", "example.com", "" },
        { "[git@example.com:2200]:repo", "example.com:2200", "" },
        { "/srv/repo", "", "" },
        { "file:///srv/repo", "", "" },
        { "https:///repo", "", "" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.address );
        EXPECT_EQ( c.server, U( VEGIT::CredentialServer( W( c.address ) ) ) );
        EXPECT_EQ( c.realm, U( VEGIT::CredentialRealm( W( c.address ) ) ) );
    }
}


TEST( REMOTE_URL_TEST, LocalRemotePath )
{
    struct CASE
    {
        const char* address;
        const char* path;
    };

    const CASE cases[] = {
        { "file:///C:/repo", "C:/repo" },
        { "FILE:///srv/repo", "/srv/repo" },
        { "file://localhost/srv/repo", "/srv/repo" },
        { "file://LocalHost/srv/repo", "/srv/repo" },
        { "file://host/share", "" },
        { "file:///srv/my%20repo", "/srv/my repo" },
        { "file:///srv/bad%FFname", "/srv/bad%FFname" },
        { "C:\\projects\\repo", "C:\\projects\\repo" },
        { "C:/projects/repo", "C:/projects/repo" },
        { "c:repo", "" },
        { "/srv/repo", "/srv/repo" },
        { "\\\\server\\share\\repo", "\\\\server\\share\\repo" },
        { "https://host/repo", "" },
        { "relative/repo", "" },
    };

    for( const CASE& c : cases )
        EXPECT_EQ( c.path, U( VEGIT::LocalRemotePath( W( c.address ) ) ) ) << c.address;
}


TEST( REMOTE_URL_TEST, StripEmbeddedUserinfo )
{
    struct CASE
    {
        const char* text;
        const char* stripped;
    };

    const CASE cases[] = {
        { "failed to reach https://alice:secret@host/repo", "failed to reach https://host/repo" },
        { "https://a:1@h1/r\r\nssh://b:2@h2/r\nplain line\rhttp://c@h3",
          "https://h1/r\r\nssh://h2/r\nplain line\rhttp://h3" },
        { "mail me@there before https://host/repo", "mail me@there before https://host/repo" },
        { "no address here", "no address here" },
        { "https://host/repo with no at", "https://host/repo with no at" },
        { "https://@host", "https://host" },
        { "https://x@y https://u:p@z", "https://z" },
        { "\n\n", "\n\n" },
        { "", "" },
    };

    for( const CASE& c : cases )
        EXPECT_EQ( c.stripped, U( VEGIT::StripEmbeddedUserinfo( W( c.text ) ) ) ) << c.text;
}


TEST( REMOTE_URL_TEST, DecodeServerText )
{
    const char latin1[] = { '\xE9' };
    EXPECT_EQ( wxString( wxUniChar( 0xE9 ) ), VEGIT::DecodeServerText( latin1, 1 ) );

    const char utf8[] = "caf\xC3\xA9";
    EXPECT_EQ( W( "caf\xC3\xA9" ), VEGIT::DecodeServerText( utf8, 5 ) );

    EXPECT_EQ( wxString(), VEGIT::DecodeServerText( utf8, 0 ) );
    EXPECT_EQ( wxString(), VEGIT::DecodeServerText( nullptr, 0 ) );
}


TEST( REMOTE_URL_TEST, PrintableServerText )
{
    struct CASE
    {
        std::wstring text;
        std::wstring shown;
    };

    const CASE cases[] = {
        { L"\x1b[31mred\x1b[0m text", L"red text" },
        { L"\x1b[1;2 q cursor", L" cursor" },
        { L"lone \x1b escape", L"lone  escape" },
        { L"a\tb\r\nc\n", L"a b\r\nc\n" },
        { L"bell\x07 del\x7f c1\x85 nul", L"bell del c1 nul" },
        { std::wstring( L"with" ) + L'\0' + L"nul", L"withnul" },
        { L"evil \x202e"
          L"txt.exe \x2066x\x2069 \x202ay",
          L"evil txt.exe x y" },
        { L"marks \x200e\x200f stay \xa0\xe9\x4e2d", L"marks \x200e\x200f stay \xa0\xe9\x4e2d" },
        { L"remote: https://u:p@host/x", L"remote: https://host/x" },
        // A secret hidden behind a control character is still found.
        { L"https://u:p\x01@host", L"https://host" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( U( wxString( c.text ) ) );
        EXPECT_EQ( c.shown, VEGIT::PrintableServerText( wxString( c.text ) ).ToStdWstring() );
    }
}
