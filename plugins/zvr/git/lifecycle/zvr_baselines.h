#pragma once
// Design baselines: a baseline freezes one revision of a design project for
// all teammates as a numbered annotated tag "refs/tags/ostrel/design-rel/<n>"
// on the project's newest commit, pushed to the remote after the project's
// branch, whose message records the placed parts' release facts and the
// exceptions the designer accepted. One sequence of numbers serves every
// item of a repository. The store's operations are ZVR_GIT_LIFECYCLE's
// (Baseline, ResolveBaseline, BaselineNumbers, BaselineRefspec); these are
// the texts they are made of.

#include <string>

#include "veapi/lifecycle.pb.h"

// The body of a baseline tag's message: the request's comment, then one line
// per exception that names one of the request's parts, "Exception for " +
// the part's description + ": " + its note, with " (ECO " + id + ")" when it
// names a change order.
std::string ZvrBaselineExceptionText( const veapi::zvr::CreateBaselineRequest& aRequest );

// What a baseline's record carries to recognise the request that made it:
// the idempotency id, "-" and the 16 lower-case hexadecimal digits of the
// 64-bit FNV-1a hash (offset basis 0x14650fb0739d0383) of the serialised
// request. Stored records depend on it: the request's field numbers must
// never change.
//
// A request without an idempotency id is no retry of anything: there the
// hash continues over the bytes of the newest project commit it would tag,
// so that a request repeated unchanged finds its own baseline while the
// project stands still, and makes a new one once the project moved on,
// never answering with a baseline of an older revision.
std::string ZvrBaselineOperationKey( const veapi::zvr::CreateBaselineRequest& aRequest,
                                     const std::string&                       aNewestRevision );
