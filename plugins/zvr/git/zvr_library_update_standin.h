/*
 * Declares functions that read library members from a CONTENT or a commit and write them into
 * veapi::zvr messages. The same memberRevisions signature stands in zvr_member_readers_standin.h,
 * so change both together: a differing parameter list would declare a second overload.
 */
#pragma once
// TEMPORARY stand-ins for the listing and member-revision functions that
// the listing and member-revision work provides; removed when it is merged.

#include <map>
#include <set>
#include <string>

#include "plugins/zvr/git/zvr_git_shared_libraries.h"
#include "plugins/zvr/git/zvr_library_members.h"
#include "veapi/libraries.pb.h"

// Ids whose text is absent at aCommitId get no entry in the result, so look them up with find. The
// definition in zvr_member_readers_standin.cpp reads neither aCache nor aKnown.
std::map<std::string, std::string>
memberRevisions( git_repository* aRepo, const std::string& aCommitId,
                 const std::set<std::string>&              aMemberIds,
                 ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE& aCache, const CONTENT* aKnown );

void fillSnapshot( const ZVR_GIT_SHARED_LIBRARIES::COPY& aCopy, const std::string& aCommitId,
                   const std::string& aLabel, veapi::zvr::Snapshot& aSnapshot );

void listLibrariesStandin( const CONTENT&                                                 aContent,
                           google::protobuf::RepeatedPtrField<veapi::zvr::SharedLibrary>& aOut );

std::set<std::string> membersOfLibrary( const CONTENT& aContent, const std::string& aLibrary );

veapi::workspace::WorkspaceError
addLibraryMembersStandin( git_repository* aRepo, const std::string& aCommitId,
                          const CONTENT& aContent, const std::set<std::string>& aIds,
                          ZVR_GIT_SHARED_LIBRARIES::REVISION_CACHE&                      aCache,
                          google::protobuf::RepeatedPtrField<veapi::zvr::LibraryMember>& aOut );
