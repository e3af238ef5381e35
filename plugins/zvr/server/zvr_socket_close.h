#pragma once
// Closing an nng socket without staking the calling thread on it.

#include <chrono>

#include <nng/nng.h>

// Far more than a close of a healthy socket takes, even on a busy machine.
constexpr std::chrono::milliseconds ZVR_SOCKET_CLOSE_LIMIT{ 1000 };

// Closes the socket and waits at most `limit` for nng to finish. Answers true
// when the close finished in time. Otherwise answers false and traces it with
// `name`: the close goes on, on a thread of its own, possibly until the
// process ends; the socket must not be used again either way.
bool ZvrCloseSocketWithin( nng_socket socket, std::chrono::milliseconds limit, const char* name );
