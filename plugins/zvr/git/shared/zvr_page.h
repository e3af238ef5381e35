#pragma once
// Pages of long listings. The caller builds and counts the whole listing and
// gives a fingerprint that changes whenever the listing does; the page token
// then carries the page's offset, the page size and that fingerprint, so that
// a client can neither change the page size on the way nor walk on across a
// listing that changed under it.

#include <cstddef>
#include <string>

#include "veapi/workspace.pb.h"
#include "veapi/workspace_requests.pb.h"

// The size of a page whose request asks for 0.
constexpr uint32_t ZVR_DEFAULT_PAGE_SIZE = 500;

// The slice [aBegin, aEnd) of a listing of aTotal entries that the request's
// page asks for, and the token of the next page (empty on the last one).
// INVALID_ARGUMENT "The page token belongs to another query" for a token
// without two ":", made for another page size, or whose offset is 0, not a
// number or above the total; CONFLICT "The listing changed between pages" for a
// token whose fingerprint differs (tested before the offset).
veapi::workspace::WorkspaceError ZvrPage( const veapi::zvr::PageRequest& aPage, size_t aTotal,
                                          const std::string& aFingerprint, size_t& aBegin,
                                          size_t& aEnd, std::string& aNextToken );
