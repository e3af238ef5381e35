#pragma once
// The libgit2 implementation of the git back end.

#include "common/git/git_backend.h"

class LIBGIT_BACKEND : public GIT_BACKEND
{
public:
    LIBGIT_BACKEND() = default;
    ~LIBGIT_BACKEND() override = default;

    void Init() override;
    void Shutdown() override;
    bool IsLibraryAvailable() override;

    CommitResult Commit( GIT_COMMIT_HANDLER* aHandler, const std::vector<wxString>& aPaths,
                         const wxString& aMessage, const wxString& aAuthorName,
                         const wxString& aAuthorEmail ) override;

    CommitResult Amend( GIT_COMMIT_HANDLER* aHandler, const std::vector<wxString>& aPaths,
                        const wxString& aMessage, const wxString& aAuthorName,
                        const wxString& aAuthorEmail ) override;

    UndoCommitResult UndoLastCommit( GIT_COMMIT_HANDLER* aHandler, const wxString& aExpectedBranch,
                                     const git_oid& aExpectedCommit, wxString& aMessage ) override;

    std::optional<std::string> ReadReference( git_repository*    aRepo,
                                              const std::string& aName ) override;

    std::string HeadTarget( git_repository* aRepo ) override;

    int SetReference( git_repository* aRepo, const std::string& aName, const std::string& aNewId,
                      const std::optional<std::string>& aExpectedId,
                      const std::string&                aReflogMessage ) override;

    int DeleteReference( git_repository* aRepo, const std::string& aName,
                         const std::optional<std::string>& aExpectedId ) override;

    std::vector<VEGIT_REFERENCE> ListReferences( git_repository*    aRepo,
                                                 const std::string& aGlob ) override;

    std::optional<std::string> CreateRecordCommit( git_repository*    aRepo,
                                                   const std::string& aMessage,
                                                   const std::string& aAuthorName,
                                                   const std::string& aAuthorEmail ) override;

    int CreateAnnotatedTag( git_repository* aRepo, const std::string& aTagName,
                            const std::string& aTargetId, const std::string& aMessage,
                            const std::string& aTaggerName, const std::string& aTaggerEmail,
                            std::string& aTagId ) override;

    std::optional<VEGIT_TAG_RECORD> ReadAnnotatedTag( git_repository*    aRepo,
                                                      const std::string& aRefName ) override;

    git_repository* OpenRepositoryAt( const std::string& aPath ) override;

    int FindRepository( const std::string& aPath, git_repository*& aRepo ) override;

    int CheckoutCommit( git_repository* aRepo, const std::string& aCommitId,
                        const std::string& aBranch ) override;

    int ResetIndex( git_repository* aRepo, const std::string& aCommitId ) override;

    int CheckoutFromIndex( git_repository* aRepo, const std::vector<std::string>& aPaths ) override;

    int MoveStaging( git_repository* aRepo, const std::string& aFromId, const std::string& aToId,
                     const std::vector<std::string>& aPaths ) override;

    int CommitFiles( git_repository* aRepo, const std::string& aBranch,
                     const std::string&                                       aParentId,
                     const std::map<std::string, std::optional<std::string>>& aFiles,
                     const std::string& aMessage, const std::string& aAuthorName,
                     const std::string& aAuthorEmail, std::string& aNewId ) override;
};
