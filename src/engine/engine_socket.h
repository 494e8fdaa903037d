// The engine's listening socket and its claim on the socket path.
#ifndef KDL_ENGINE_ENGINE_SOCKET_H_
#define KDL_ENGINE_ENGINE_SOCKET_H_

#include <string>

#include "unique_fd.h"

// The socket path every engine and client uses: "/tmp/kdl-installer", or the
// path named by the environment variable KDL_INSTALLER_SOCKET, so that
// several engines (parallel tests, say) never collide.
const char* kdl_socket_path();

// One engine's claim on a socket path PATH and the socket it listens on
// there. At most one engine holds a path at a time, however many start at
// once:
//  - the claim is an exclusive flock on the file PATH.lock, held for the life
//    of the process (the lock file itself stays; it is empty and only ever
//    locked). The kernel drops the lock when the process ends, however it
//    ends, so an engine that was killed never blocks the next one;
//  - under the lock, the socket is bound to the private name PATH.new, put
//    into listening state and only then renamed over PATH, so PATH never
//    names a socket that refuses connections while its engine lives: a
//    socket file that refuses is always one left by an engine that ended.
// The socket file stays when the engine ends, however it ends; the next
// engine to claim the path replaces it.
// Not thread-safe; the engine claims its path once, before its threads start.
class engine_socket {
 public:
  enum class claim {
    kListening,  // the path is this engine's and its socket listens there
    kServing,    // another engine holds the path, or something answers on it: left alone
    kNotSocket,  // some other kind of file is at the path: left alone
    kUnusable,   // the path (or PATH.new) does not fit an address, or a file
                 // operation failed; nothing of another engine was touched
  };

  engine_socket() = default;
  // Closes the socket and then lets the lock go; the socket file stays.
  ~engine_socket() = default;
  engine_socket(const engine_socket&) = delete;
  engine_socket& operator=(const engine_socket&) = delete;

  // Claims `path` and listens on it (backlog 128, close-on-exec, mode 0666 so
  // every local user may connect). A socket file at `path` that nothing
  // answers on is replaced; PATH.new left by an engine killed while it
  // started is removed first. Returns kListening with fd() valid, or why
  // not; after listen() fails, "Too many pending connections...\n" is on
  // standard error. On any other answer nothing is held. Call once.
  claim open(const char* path);

  // The listening descriptor, or -1 before a successful open().
  int fd() const { return listening_.get(); }

 private:
  claim claim_and_listen();

  // Declared first so that it is released last: a successor that takes the
  // lock finds the old socket already refusing and replaces it.
  unique_fd lock_;
  unique_fd listening_;
  std::string path_;
};

#endif  // KDL_ENGINE_ENGINE_SOCKET_H_
