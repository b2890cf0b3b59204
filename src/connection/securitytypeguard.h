#pragma once

#include <cstdarg>

struct _rfbClient;
typedef struct _rfbClient rfbClient;

// An RFB 3.3 server names the security type itself, and the library runs
// that type's key exchange without checking it against the types the client
// accepts. The exchanges of Apple's and UltraVNC's types trust the server's
// key length and modulus: an empty one aborts or divides by zero inside the
// library before any hook of ours is asked. The library announces the type
// it is about to run in its log, right before running it (libvncclient
// 0.9.14: "Selected Security Scheme %d"); this guard, set on the connection
// thread around set-up, shuts the socket down when that type is not one the
// viewer accepts, and drops what the library has read ahead (a short key can
// arrive with the type), so that the exchange's first read fails and set-up
// ends as for any other refused server. Guarded by the "RFB 3.3 dictates ..."
// rows of e2e_hostile.
class SecurityTypeGuard
{
public:
    explicit SecurityTypeGuard(rfbClient *client);
    ~SecurityTypeGuard();
    SecurityTypeGuard(const SecurityTypeGuard &) = delete;
    SecurityTypeGuard &operator=(const SecurityTypeGuard &) = delete;

    // Sets the list of types a server may offer to the ones the guard lets
    // through. Connection thread, before set-up.
    static void acceptOnlyUsableTypes(rfbClient *client);

    // The guard's watcher of the library's log (see LibraryLog).
    static void watchLog(const char *format, va_list args);
};
