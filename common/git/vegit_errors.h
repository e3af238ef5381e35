#pragma once
// Error collection, progress reporting and owners of libgit2 handles.

#include <memory>
#include <string>
#include <vector>

#include <git2.h>
#include <wx/string.h>

struct VEGIT_ERROR_MESSAGE
{
    wxString message;
    wxString detail;
};


// User-facing errors an operation leaves on its front object; the newest is
// last. Every text loses user names and passwords written into URLs.
class VEGIT_ERRORS
{
public:
    VEGIT_ERRORS() = default;
    VEGIT_ERRORS( const VEGIT_ERRORS& ) = default;
    VEGIT_ERRORS& operator=( const VEGIT_ERRORS& ) = default;
    virtual ~VEGIT_ERRORS() = default;

    void AddError( const wxString& aMessage, const wxString& aDetail );
    void AddError( const VEGIT_ERROR_MESSAGE& aError );
    void AddErrorString( const wxString& aText );
    void AddErrorString( const std::string& aText );
    void AddGitError( const wxString& aMessage );

    // Takes the newest error out and answers its message ("No error" when none).
    wxString GetErrorString();

    // Takes the newest error out and answers both texts (empty when none).
    VEGIT_ERROR_MESSAGE PopError();

    const std::vector<wxString>& GetErrorStrings() const { return m_messages; }

private:
    std::vector<wxString> m_messages;
    std::vector<wxString> m_details;
};


// Progress sink supplied by whoever drives a front object.
class PROGRESS_REPORTER
{
public:
    virtual ~PROGRESS_REPORTER() = default;
    virtual void SetMessage( const wxString& aMessage ) = 0;
    virtual void SetIndeterminate( bool aIndeterminate ) = 0;
    virtual void SetFraction( double aFraction ) = 0;
    virtual bool KeepGoing( bool aWait ) = 0;
};


class GIT_PROGRESS
{
public:
    GIT_PROGRESS() = default;
    GIT_PROGRESS( GIT_PROGRESS&& aOther ) noexcept;
    GIT_PROGRESS& operator=( GIT_PROGRESS&& aOther ) noexcept;
    GIT_PROGRESS( const GIT_PROGRESS& ) = delete;
    GIT_PROGRESS& operator=( const GIT_PROGRESS& ) = delete;
    ~GIT_PROGRESS() = default;

    // Forwards to the sink; true (go on) when there is none.
    bool ReportProgress( int aCurrent, int aTotal, const wxString& aMessage );

    void SetProgressReporter( std::unique_ptr<PROGRESS_REPORTER> aReporter );

    virtual void UpdateProgress( int aCurrent, int aTotal, const wxString& aMessage ) {}

private:
    int                                m_previousProgress = 0;
    std::unique_ptr<PROGRESS_REPORTER> m_progressReporter;
};


namespace VEGIT
{

// libgit2's last error text without URL user information; "No error" when
// libgit2 has none.
wxString LastGitErrorText();


template<typename T>
struct HANDLE_FREE;

#define VEGIT_HANDLE_FREE( TYPE, FREE )                                                            \
    template<>                                                                                     \
    struct HANDLE_FREE<TYPE>                                                                       \
    {                                                                                              \
        void operator()( TYPE* aHandle ) const { FREE( aHandle ); }                                \
    }

VEGIT_HANDLE_FREE( git_commit, git_commit_free );
VEGIT_HANDLE_FREE( git_tree, git_tree_free );
VEGIT_HANDLE_FREE( git_tree_entry, git_tree_entry_free );
VEGIT_HANDLE_FREE( git_reference, git_reference_free );
VEGIT_HANDLE_FREE( git_reference_iterator, git_reference_iterator_free );
VEGIT_HANDLE_FREE( git_branch_iterator, git_branch_iterator_free );
VEGIT_HANDLE_FREE( git_object, git_object_free );
VEGIT_HANDLE_FREE( git_index, git_index_free );
VEGIT_HANDLE_FREE( git_index_conflict_iterator, git_index_conflict_iterator_free );
VEGIT_HANDLE_FREE( git_diff, git_diff_free );
VEGIT_HANDLE_FREE( git_patch, git_patch_free );
VEGIT_HANDLE_FREE( git_revwalk, git_revwalk_free );
VEGIT_HANDLE_FREE( git_config_entry, git_config_entry_free );
VEGIT_HANDLE_FREE( git_annotated_commit, git_annotated_commit_free );
VEGIT_HANDLE_FREE( git_blob, git_blob_free );
VEGIT_HANDLE_FREE( git_rebase, git_rebase_free );
VEGIT_HANDLE_FREE( git_signature, git_signature_free );
VEGIT_HANDLE_FREE( git_tag, git_tag_free );
VEGIT_HANDLE_FREE( git_treebuilder, git_treebuilder_free );
VEGIT_HANDLE_FREE( git_filter_list, git_filter_list_free );
VEGIT_HANDLE_FREE( git_repository, git_repository_free );
VEGIT_HANDLE_FREE( git_status_list, git_status_list_free );
VEGIT_HANDLE_FREE( git_remote, git_remote_free );
VEGIT_HANDLE_FREE( git_config, git_config_free );
VEGIT_HANDLE_FREE( git_odb, git_odb_free );
VEGIT_HANDLE_FREE( git_transaction, git_transaction_free );
VEGIT_HANDLE_FREE( git_reflog, git_reflog_free );

// A string array and a buffer are value structures: the owner points at one
// (usually on the stack) and frees only what it holds.
VEGIT_HANDLE_FREE( git_strarray, git_strarray_dispose );
VEGIT_HANDLE_FREE( git_buf, git_buf_dispose );

#undef VEGIT_HANDLE_FREE

// Unique owner of one libgit2 handle; frees a non-null handle at its end.
template<typename T>
using OWNED_HANDLE = std::unique_ptr<T, HANDLE_FREE<T>>;


// Matches a git_libgit2_init made by the caller with one shut-down.
class LIBGIT2_GUARD
{
public:
    LIBGIT2_GUARD() = default;
    ~LIBGIT2_GUARD() { git_libgit2_shutdown(); }

    LIBGIT2_GUARD( const LIBGIT2_GUARD& ) = delete;
    LIBGIT2_GUARD& operator=( const LIBGIT2_GUARD& ) = delete;
};

} // namespace VEGIT
