#pragma once
// Answers of the repository state's queries about remotes, upstreams,
// branches, commits and tags. Texts read from git objects are decoded; a
// time that cannot be had is the invalid wxDateTime.

#include <cstdint>
#include <optional>
#include <vector>

#include <wx/datetime.h>
#include <wx/string.h>

struct VEGIT_UPSTREAM_STATUS
{
    bool     hasUpstream = false;
    uint64_t ahead = 0;  // commits of the branch its upstream lacks
    uint64_t behind = 0; // commits of the upstream the branch lacks
};

struct VEGIT_AHEAD_BEHIND
{
    uint64_t ahead = 0;
    uint64_t behind = 0;
};

struct VEGIT_BRANCH_INFO
{
    wxString   name; // "main", or "origin/main" for a remote-tracking branch
    bool       remote = false;
    bool       head = false;
    wxString   shortId;
    wxString   message;
    wxDateTime time;
};

struct VEGIT_BRANCH_DETAIL
{
    bool                              found = false;
    wxString                          name;
    wxString                          shortId;
    wxDateTime                        time;
    wxString                          authorName;
    wxString                          authorEmail;
    wxString                          message;
    wxString                          upstream;
    std::optional<VEGIT_AHEAD_BEHIND> aheadBehind;
};

struct VEGIT_COMMIT_INFO
{
    wxString              shortId;
    wxString              summary;
    wxString              authorName;
    wxString              authorEmail;
    wxDateTime            time;
    std::vector<wxString> labels;
};

struct VEGIT_HISTORY_FILTER
{
    wxString startRef;   // empty: HEAD and every local and remote-tracking branch
    wxString searchText; // empty: no text filter; compared in lower case
    wxString path;       // empty: no path filter; else commits that changed it
};

// What a commit changed in one file against its first parent.
struct VEGIT_FILE_CHANGE
{
    enum KIND : int32_t
    {
        ADDED = 1,
        DELETED = 2,
        MODIFIED = 3,
        RENAMED = 4,
        COPIED = 5,
        TYPE_CHANGED = 6
    };

    wxString path;
    wxString oldPath; // renames and copies only
    int32_t  kind = MODIFIED;
    int32_t  addedLines = 0;
    int32_t  deletedLines = 0;
    bool     binary = false;
};

struct VEGIT_COMMIT_DETAIL
{
    bool                           found = false;
    wxString                       id;
    wxString                       shortId;
    wxString                       message;
    wxString                       authorName;
    wxString                       authorEmail;
    wxDateTime                     time;
    std::vector<wxString>          parents; // short ids
    std::vector<wxString>          labels;
    std::vector<VEGIT_FILE_CHANGE> changes;
    int32_t                        addedLines = 0;
    int32_t                        deletedLines = 0;
};

struct VEGIT_TAG_INFO
{
    wxString   name;
    wxString   shortId;
    wxString   message; // first line
    wxDateTime time;
};

struct VEGIT_TAG_DETAIL
{
    bool       found = false;
    wxString   name;
    wxString   shortId;
    wxDateTime time;
    wxString   authorName; // the tagger of an annotated tag, else the commit's author
    wxString   authorEmail;
    wxString   message;
};

// The git operation a repository is in the middle of.
enum class GitOperation : int
{
    None = 0,
    Merge = 1,
    Rebase = 2,
    CherryPick = 3,
    Revert = 4,
    Other = 5
};

// One entry of the stash list.
struct VEGIT_STASH_INFO
{
    uint64_t   index = 0; // position in the list, 0 the newest
    wxString   id;        // the stash commit's 40 hexadecimal digits
    wxString   message;
    wxDateTime time;
};

struct VEGIT_STASH_DETAIL
{
    bool                  found = false;
    wxString              message; // without the "WIP on <branch>: " or "On <branch>: " lead
    wxString              branch;  // the branch the stash was made on, when the message names it
    wxString              base;    // short id of the commit it was made on
    wxDateTime            time;
    std::vector<wxString> files; // the changed paths, then the untracked files it holds
};
