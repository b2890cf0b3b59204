// Opens the connection to the server. The viewer makes the socket itself and
// hands it to the library, so that it knows the descriptor from the first
// moment on: a close request or the set-up deadline can then shut it down
// whatever the library is doing with it.
#pragma once

#include <chrono>
#include <functional>

// Connects to host:port, or to the UNIX socket that host names, trying each
// address the name resolves to for at most perAddress. An empty host means
// this machine. Looks at stopRequested between short waits and gives up when
// it says so. Returns the connected, non-blocking socket (TCP_NODELAY on TCP)
// or -1. Resolving the name itself cannot be interrupted.
int connectToServer(const char *host, int port, std::chrono::milliseconds perAddress,
                    const std::function<bool()> &stopRequested);
