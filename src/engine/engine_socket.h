// The engine's listening socket.
#ifndef KDL_ENGINE_ENGINE_SOCKET_H_
#define KDL_ENGINE_ENGINE_SOCKET_H_

#include "unique_fd.h"

// The socket path every engine and client uses: "/tmp/kdl-installer", or the
// path named by the environment variable KDL_INSTALLER_SOCKET, so that
// several engines (parallel tests, say) never collide.
const char* kdl_socket_path();

// What claim_socket_path found at a socket path.
enum class socket_claim {
  kFree,       // nothing there (a stale socket file was removed)
  kServing,    // a socket that a running engine answers on: left alone
  kNotSocket,  // some other file: left alone
  kUnusable,   // the path is too long or cannot be examined or removed
};

// Makes `filename` free for a new engine's socket when nothing is serving
// there: a socket file on which nothing answers any more is removed.
socket_claim claim_socket_path(const char* filename);

// Creates a listening Unix stream socket at the free path `filename` that
// every local user may connect to (mode 0666, set through the umask while
// binding, so no other file can be changed through the path). Returns the
// descriptor, or an empty one (after "Too many pending connections..." on
// standard error when listening fails).
unique_fd serv_listen(const char* filename);

#endif  // KDL_ENGINE_ENGINE_SOCKET_H_
