// The request messages as the server's registry sees them: which types exist
// under the names the handlers register, which reply each answers with, and
// which are journaled (a request is journaled exactly when its message has a
// string field "idempotency_id").

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "veapi/libraries.pb.h"
#include "veapi/lifecycle.pb.h"
#include "veapi/workspace_requests.pb.h"
#include "veapi/zvr.pb.h"

namespace
{

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Compares the generated protobuf descriptors with a hand-written table, without starting a
// server. One test goes from the table to the descriptors and finds missing or wrongly journaled
// types; the next goes from the descriptors back to the table and finds requests nobody listed.
// The remaining tests pin down that the password request has no idempotency id and that two enums
// keep their names and numbers. A new request type therefore needs a row in the table, and a new
// file of requests an entry in requestFiles.
struct REQUEST_TYPE
{
    // Names stand without their package; findMessage adds it.
    const char* request;
    const char* reply;
    bool        journaled;
};

// Every request type a handler is registered for, with its reply.
const REQUEST_TYPE REQUEST_TYPES[] = {
    { "Hello", "HelloReply", false },
    { "GetCapabilitiesRequest", "GetCapabilitiesReply", false },
    { "PingRequest", "PingReply", false },
    { "ByeRequest", "ByeReply", false },
    { "CancelRequestRequest", "CancelRequestReply", false },
    { "GetPendingChangeRequest", "GetPendingChangeReply", false },
    { "AuthenticateRequest", "AuthenticateReply", false },
    { "CheckConnectionRequest", "CheckConnectionReply", false },
    { "TrustHostKeyRequest", "TrustHostKeyReply", false },
    { "LockRequest", "LockReply", true },
    { "UnlockRequest", "UnlockReply", true },
    { "GetLockInfoRequest", "GetLockInfoReply", false },
    { "ListLocksRequest", "ListLocksReply", false },
    { "GetRootFoldersRequest", "GetRootFoldersReply", false },
    { "GetChildFoldersRequest", "GetChildFoldersReply", false },
    { "ListItemsRequest", "ListItemsReply", false },
    { "GetItemInfoRequest", "GetItemInfoReply", false },
    { "CheckoutRequest", "CheckoutReply", true },
    { "CheckinRequest", "CheckinReply", true },
    { "CancelCheckoutRequest", "CancelCheckoutReply", true },
    { "LocateItemsRequest", "LocateItemsReply", false },
    { "ListLocalChangesRequest", "ListLocalChangesReply", false },
    { "GetRevisionHistoryRequest", "GetRevisionHistoryReply", false },
    { "DownloadRevisionRequest", "DownloadRevisionReply", false },
    { "GetPermissionsRequest", "GetPermissionsReply", false },
    { "GetLifecycleDefinitionRequest", "GetLifecycleDefinitionReply", false },
    { "GetAvailableTransitionsRequest", "GetAvailableTransitionsReply", false },
    { "TransitionLifecycleRequest", "TransitionLifecycleReply", true },
    { "CreateBaselineRequest", "CreateBaselineReply", true },
    { "ReleaseRevisionRequest", "ReleaseRevisionReply", true },
    { "CheckBaselineRequest", "CheckBaselineReply", false },
    { "CheckPlacedPartsRequest", "CheckPlacedPartsReply", false },
    { "ListSharedLibrariesRequest", "ListSharedLibrariesReply", false },
    { "MaterializeSharedLibrariesRequest", "MaterializeSharedLibrariesReply", false },
    { "ListMembersRequest", "ListMembersReply", false },
    { "UpdateSharedLibrariesRequest", "UpdateSharedLibrariesReply", false },
    { "CheckInSharedLibraryRequest", "CheckInSharedLibraryReply", false },
};

// The files that define request messages; naming one type of each links it in.
std::vector<const FileDescriptor*> requestFiles()
{
    // A descriptor leads to its whole file, so one type brings in all of that file's top-level
    // messages. Messages in a file not listed here are not walked by the reverse check.
    return { veapi::zvr::Hello::descriptor()->file(), veapi::zvr::LockRequest::descriptor()->file(),
             veapi::zvr::CreateBaselineRequest::descriptor()->file(),
             veapi::zvr::ListMembersRequest::descriptor()->file() };
}

const Descriptor* findMessage( const std::string& name )
{
    // "LockRequest" is looked up as "veapi.zvr.LockRequest". The result is null when no linked
    // message has that name; otherwise the pool owns it and callers must not delete it.
    return google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName( "veapi.zvr."
                                                                                      + name );
}

// What the registry's journal test asks of a request message.
bool carriesIdempotencyId( const Descriptor* message )
{
    const FieldDescriptor* field = message->FindFieldByName( "idempotency_id" );
    // The name alone is not enough: a repeated field, or one of another type such as bytes, does
    // not count.
    return field && field->type() == FieldDescriptor::TYPE_STRING && !field->is_repeated();
}

} // namespace


TEST( VeapiMessages, EveryRequestTypeHasItsReplyAndIsJournaledExactlyWhenItChangesSharedState )
{
    for( const REQUEST_TYPE& type : REQUEST_TYPES )
    {
        SCOPED_TRACE( type.request );
        const Descriptor* request = findMessage( type.request );
        // This one must stop the test, because the request is dereferenced below; the reply is
        // only compared with null, so its check can let the loop go on.
        ASSERT_NE( request, nullptr );
        EXPECT_NE( findMessage( type.reply ), nullptr ) << type.reply;
        // Equality checks both directions: LockRequest must carry the field, and
        // GetLockInfoRequest must not.
        EXPECT_EQ( carriesIdempotencyId( request ), type.journaled );
    }
}


TEST( VeapiMessages, NoMessageOutsideTheTableCarriesAnIdempotencyIdOrIsARequest )
{
    std::set<std::string> listed;

    for( const REQUEST_TYPE& type : REQUEST_TYPES )
    {
        listed.insert( type.request );
        // Replies are listed too, so the walk below skips them; an idempotency id on a listed
        // reply is not looked for.
        listed.insert( type.reply );
    }

    for( const FileDescriptor* file : requestFiles() )
    {
        for( int i = 0; i < file->message_type_count(); ++i )
        {
            const Descriptor* message = file->message_type( i );
            SCOPED_TRACE( message->full_name() );

            // The table holds short names, so the lookup uses name() and not full_name().
            if( listed.count( message->name() ) )
                continue;

            EXPECT_FALSE( carriesIdempotencyId( message ) );
            // The envelope and a listing's page are named so without being
            // request types of their own.
            const bool namedAsRequest = message->name().ends_with( "Request" )
                                        && message->name() != "ZvrRequest"
                                        && message->name() != "PageRequest";
            // A new message called, say, "RenameItemRequest" fails here until it gets a row in the
            // table, even if it carries no idempotency id.
            EXPECT_FALSE( namedAsRequest );
        }
    }
}


TEST( VeapiMessages, AuthenticateRequestCarriesNoIdempotencyIdSoItsPasswordIsNeverJournaled )
{
    const Descriptor* request = veapi::zvr::AuthenticateRequest::descriptor();

    // Stricter than carriesIdempotencyId: no field of this name may exist, whatever its type.
    EXPECT_EQ( request->FindFieldByName( "idempotency_id" ), nullptr );
}


// Baseline records store these names as text, by the values the checks make,
// so a rename would orphan the records already written.
TEST( VeapiMessages, PlacedPartStatusAndSeverityKeepTheNamesThatBaselineRecordsStore )
{
    // The position in the array is the enum number, so the order is part of the check: index 3
    // expects PLACED_PART_STATUS_UNRELEASED_CONTENT. Swapping two numbers fails just as a rename
    // does. A value numbered past the end of the array is not checked, so a new one needs its name
    // appended here.
    const char* const statusNames[] = {
        "PLACED_PART_STATUS_UNSPECIFIED",         "PLACED_PART_STATUS_CURRENT",
        "PLACED_PART_STATUS_NO_RELEASES",         "PLACED_PART_STATUS_UNRELEASED_CONTENT",
        "PLACED_PART_STATUS_NOT_NEWEST",          "PLACED_PART_STATUS_NOT_RELEASED",
        "PLACED_PART_STATUS_NOT_PUBLISHED",       "PLACED_PART_STATUS_WITHDRAWN",
        "PLACED_PART_STATUS_NOT_FOR_NEW_DESIGNS",
    };
    // Again indexed by number, from 0 for SEVERITY_UNSPECIFIED to 3 for SEVERITY_BLOCKING.
    const char* const severityNames[] = { "SEVERITY_UNSPECIFIED", "SEVERITY_FINE",
                                          "SEVERITY_WARNING", "SEVERITY_BLOCKING" };

    for( int value = 0; value < std::ssize( statusNames ); ++value )
    {
        SCOPED_TRACE( value );
        // For a number without an enum value the generated function returns an empty string, so a
        // removed status shows up as a mismatch.
        EXPECT_EQ( veapi::zvr::PlacedPartStatus_Name( veapi::zvr::PlacedPartStatus( value ) ),
                   statusNames[value] );
    }

    for( int value = 0; value < std::ssize( severityNames ); ++value )
    {
        SCOPED_TRACE( value );
        EXPECT_EQ( veapi::zvr::Severity_Name( veapi::zvr::Severity( value ) ),
                   severityNames[value] );
    }
}
