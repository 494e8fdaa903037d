// The engine's listening socket.
#ifndef KDL_ENGINE_ENGINE_SOCKET_H_
#define KDL_ENGINE_ENGINE_SOCKET_H_

// The socket path every engine and client uses: "/tmp/kdl-installer", or the
// path named by the environment variable KDL_INSTALLER_SOCKET, so that
// several engines (parallel tests, say) never collide.
const char* kdl_socket_path();

// Replaces any file at `filename` with a listening Unix stream socket that
// every local user may connect to (mode 0666, set through the umask while
// binding, so no other file can be changed through the path). Returns the
// descriptor, or -1 (after "Too many pending connections..." on standard
// error when listening fails).
int serv_listen(const char* filename);

#endif  // KDL_ENGINE_ENGINE_SOCKET_H_
