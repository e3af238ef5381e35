#pragma once
// Plain records exchanged by the repository primitives. Strings hold UTF-8 or
// 40-digit lower-case hexadecimal ids.

#include <cstdint>
#include <string>
#include <vector>

struct VEGIT_COMMIT_RECORD
{
    std::string              id;
    std::vector<std::string> parentIds;
    std::string              authorName;
    std::string              authorEmail;
    int64_t                  time = 0; // committer time, seconds since 1970, no zone
    std::string              message;
};

struct VEGIT_PATH_COMMIT
{
    std::string              id;
    std::vector<std::string> parentIds;
    std::string              authorName;
    int64_t                  time = 0;
    std::string              summary;
};

struct VEGIT_TREE_ENTRY
{
    std::string path; // "" for the root tree
    std::string id;
    int32_t     mode = 0;
    bool        isTree = false;
};

struct VEGIT_PATH_PLACE
{
    bool inHead = false;
    bool inIndex = false;
};

struct VEGIT_TAG_RECORD
{
    std::string tagId;
    std::string targetId;
    std::string message;
    std::string taggerName;
    std::string taggerEmail;
    int64_t     time = 0; // 0 when the tag has no tagger
};

struct VEGIT_REFERENCE
{
    std::string name;
    std::string target;
};

// Answer of a tree walk's visitor; any other value counts as CONTINUE.
enum VEGIT_WALK : int32_t
{
    VEGIT_WALK_CONTINUE = 0,
    VEGIT_WALK_SKIP = 1,
    VEGIT_WALK_STOP = 2
};
