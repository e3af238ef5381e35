#pragma once
// The "git://" transport of the git layer.

namespace VEGIT
{

// Makes libgit2 reach "git://" remotes through sockets that send each write
// at once (TCP_NODELAY) instead of its own, which hold a push's pack back
// until the server acknowledges the push's commands (up to 40 ms). Request,
// time-outs and failure texts stay libgit2's. 0, or libgit2's code when the
// transport cannot be registered. Called after each start of libgit2.
int RegisterGitProtocolTransport();

} // namespace VEGIT
