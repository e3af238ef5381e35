// Listing pages: slices, next tokens and the tokens that are refused.

#include "plugins/zvr/git/shared/zvr_page.h"
#include "tests/zvr_git/zvr_git_fixture.h"

namespace zvr_git_test
{
namespace
{

using namespace ostrel_test;
namespace ws = veapi::workspace;

// The fingerprint holds colons of its own, so a token such as "500:500:fp:with:colons" has to be
// split at its first two colons, with all the rest taken as the fingerprint.
const std::string FP = "fp:with:colons";

veapi::zvr::PageRequest page( const std::string& aToken, uint32_t aSize )
{
    veapi::zvr::PageRequest request;
    request.set_page_token( aToken );
    request.set_page_size( aSize );
    return request;
}


TEST( LISTING_PAGES, SlicesAndNextTokensFollowTheSize )
{
    struct CASE
    {
        std::string token;
        uint32_t    size;
        size_t      total;
        size_t      begin;
        size_t      end;
        std::string next;
    };

    // A token reads offset, page size, fingerprint. Size 0 stands for 500: over 1200 entries the
    // slices are 0 to 500, 500 to 1000 and 1000 to 1200, and the last one gives an empty next
    // token. The end is exclusive and cut to the total, so a size of 4000000000 over 3 entries
    // ends at 3.
    const std::vector<CASE> cases = {
        { "", 0, 0, 0, 0, "" },
        { "", 0, 1200, 0, 500, "500:500:" + FP },
        { "500:500:" + FP, 0, 1200, 500, 1000, "1000:500:" + FP },
        { "1000:500:" + FP, 0, 1200, 1000, 1200, "" },
        { "500:500:" + FP, 500, 1200, 500, 1000, "1000:500:" + FP },
        { "", 1, 3, 0, 1, "1:1:" + FP },
        { "1:1:" + FP, 1, 3, 1, 2, "2:1:" + FP },
        { "2:1:" + FP, 1, 3, 2, 3, "" },
        { "3:1:" + FP, 1, 3, 3, 3, "" }, // the listing shrank to the offset
        { "", 4000000000u, 3, 0, 3, "" },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.token + " size " + std::to_string( c.size ) );
        // No case expects these values, so a 0 or an empty token found afterwards was written by
        // the call and not left from here.
        size_t             begin = 99;
        size_t             end = 99;
        std::string        next = "unset";
        ws::WorkspaceError error =
                ZvrPage( page( c.token, c.size ), c.total, FP, begin, end, next );
        ASSERT_ZVR_OK( error );
        EXPECT_EQ( begin, c.begin );
        EXPECT_EQ( end, c.end );
        EXPECT_EQ( next, c.next );
    }
}


TEST( LISTING_PAGES, ForeignAndStaleTokensAreRefused )
{
    struct CASE
    {
        std::string   token;
        uint32_t      size;
        ws::ErrorCode code;
    };

    // All run against 1200 entries. The size in a token must match the request's, where 0 counts
    // as 500, so a request for 100 is refused. Offset 1201 lies beyond the list, though an offset
    // equal to the total passes in the test above. "0500" is refused although its value is 500.
    const std::vector<CASE> cases = {
        { "500:500:" + FP, 100, ws::INVALID_ARGUMENT },
        { "0:500:" + FP, 0, ws::INVALID_ARGUMENT },
        { "x:500:" + FP, 0, ws::INVALID_ARGUMENT },
        { ":500:" + FP, 0, ws::INVALID_ARGUMENT },
        { "-5:500:" + FP, 0, ws::INVALID_ARGUMENT },
        { "1201:500:" + FP, 0, ws::INVALID_ARGUMENT },
        { "99999999999999999999999:500:" + FP, 0, ws::INVALID_ARGUMENT },
        { "500", 0, ws::INVALID_ARGUMENT },
        { "500:500", 0, ws::INVALID_ARGUMENT },
        { "500:0500:" + FP, 0, ws::INVALID_ARGUMENT },
        { "500:500:other", 0, ws::CONFLICT },
        { "500:500:" + FP + "x", 0, ws::CONFLICT },
        { "500:500:", 0, ws::CONFLICT },
        // The fingerprint is judged before the offset.
        { "9999:500:other", 0, ws::CONFLICT },
    };

    for( const CASE& c : cases )
    {
        SCOPED_TRACE( c.token + " size " + std::to_string( c.size ) );
        size_t             begin = 0;
        size_t             end = 0;
        std::string        next;
        ws::WorkspaceError error = ZvrPage( page( c.token, c.size ), 1200, FP, begin, end, next );
        EXPECT_PRED_FORMAT2( ZvrCodeIs, error, c.code );
        // A different fingerprint means a changed listing and gets CONFLICT; a token that is
        // malformed or does not fit the request gets the other text.
        EXPECT_EQ( error.message(), c.code == ws::CONFLICT
                                            ? "The listing changed between pages"
                                            : "The page token belongs to another query" );
    }
}

} // namespace
} // namespace zvr_git_test
