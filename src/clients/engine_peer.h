// The install engine process behind a client's connection, watched so that
// the end of the connection can be told apart from the end of the engine.
//
// The engine closes a connection once it has carried the request out and
// written its reply (which may be empty: a put answers nothing); when it
// dies, the kernel closes the connection too, and the client sees the same
// end of file. What differs is the engine: a process that dies is marked as
// exiting before its descriptors are closed, so when the engine is found
// still running, and not exiting, after the end of file, the end came from
// the engine itself.
#ifndef KDL_CLIENTS_ENGINE_PEER_H_
#define KDL_CLIENTS_ENGINE_PEER_H_

#include <sys/types.h>

class engine_peer {
 public:
  // Notes the process at the other end of the connected Unix socket `fd`
  // (SO_PEERCRED: the engine, which listens on the socket; its page workers
  // answer from the same process) and its start time from /proc, which
  // tells it apart from a later process with the same id.
  explicit engine_peer(int fd);

  enum class state {
    running,  // the same process, alive and not exiting
    ended,    // gone, a zombie, exiting, or its id now names another process
    unknown,  // no peer id (another pid namespace) or nothing to look at
  };
  // Where the engine noted at construction is now. Without /proc (or when
  // it shows only our own processes) only a process that is gone and reaped
  // can be told: `ended`; otherwise `unknown`.
  state now() const;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  bool have_start_time_ = false;
  unsigned long long start_time_ = 0;
};

// The fields of a /proc/PID/stat text that tell whether that process is
// running. False when `text` is not of that form.
struct process_stat {
  char state = '?';
  unsigned long flags = 0;
  unsigned long long start_time = 0;  // clock ticks after boot
};
bool parse_process_stat(const char* text, process_stat* out);

#endif  // KDL_CLIENTS_ENGINE_PEER_H_
