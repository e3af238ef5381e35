#pragma once
// Stateless helpers shared by the git layer and the workspace backend: texts
// read out of git objects, branch names, commit messages and their
// trailers, the references of the workspace's records, the configured SSH
// command and resolving a revision to its tree.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <git2.h>
#include <wx/string.h>

namespace VEGIT
{

// UTF-8 when the bytes are valid UTF-8, else ISO 8859-1; empty for null.
wxString DecodeRepoText( const char* aText );

// Empty when the name is acceptable, else the message to show.
wxString BranchNameError( const wxString& aName );

// What to tell the user when the repository's action lock is taken.
wxString BusyMessage();

// Calls aVisit with every delta of the diff, in order; nothing for null.
void CollectDiffDeltas( git_diff*                                           aDiff,
                        const std::function<void( const git_diff_delta& )>& aVisit );

// Subject and body, trimmed, joined by a blank line; a sign-off line for a
// non-empty identity unless the message already has exactly that line.
wxString ComposeCommitMessage( const wxString& aSubject, const wxString& aBody,
                               const wxString& aSignOffIdentity );

// The first line and the rest, blank lines between them dropped.
void SplitCommitMessage( const wxString& aMessage, wxString& aSubject, wxString& aBody );

// The trailers of a commit message as git reads them, in order; empty when
// there are none or the message cannot be parsed.
std::vector<std::pair<std::string, std::string>> MessageTrailers( const std::string& aMessage );

// A reference in one of the namespaces where the workspace keeps its records.
bool IsOstrelRecordRef( const wxString& aRefName );

// "core.sshCommand" of the repository (of the user's and system's
// configuration without one); empty when not set.
wxString ConfiguredSSHCommand( git_repository* aRepo );

// The tree any revision expression leads to; the caller frees it. Null, with
// a trace line, when the revision does not resolve to a tree.
git_tree* ResolveRefToTree( git_repository* aRepo, const wxString& aRevision );

} // namespace VEGIT
