// Background programs that clients start through the engine.
//
// The daemon manager starts each program as a child of the engine, detached
// from the client's connection (standard descriptors on "/dev/null",
// descriptors 3 to 127 closed), hands it an engine process id (1, 2, 3, ...,
// never reused and distinct from the system pid), remembers it for the life
// of the manager, collects its exit status in reaper passes and kills the
// programs still running when it is destroyed.
//
// Every operation answers with the text that goes back to the client; error
// replies begin with "Err:".
#ifndef KDL_ENGINE_DAEMON_MGR_H_
#define KDL_ENGINE_DAEMON_MGR_H_

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "engine_mutex.h"
#include "thread_annotations.h"
#include "unique_fd.h"

class daemon_mgr {
 public:
  // One started program. Once in process_list, its fields are read and
  // written only under daemon_mgr_mutex.
  struct daemon_info {
    // Takes ownership of `argv` (see startDaemon for its shape); frees every
    // entry and the array itself when destroyed.
    daemon_info(pid_t pid, char** argv);
    daemon_info(const daemon_info&) = delete;
    daemon_info& operator=(const daemon_info&) = delete;

    pid_t pid;         // The child's system pid.
    unique_argv argv;  // Program and arguments, null-terminated.
    bool running;  // True until the reaper collects it or killRunning kills it.
    int retCode;   // Bits 8 to 15 of the wait status; 0 until collected.
  };

  daemon_mgr();
  // Kills every program still running (see killRunning). Does not wait for
  // them: their exit status is never collected.
  virtual ~daemon_mgr();

  daemon_mgr(const daemon_mgr&) = delete;
  daemon_mgr& operator=(const daemon_mgr&) = delete;

  // Starts the program named by argv[0] with argument vector `argv`, searching
  // PATH when the name holds no slash, with the engine's environment.
  //
  // Takes ownership of `argv` on every path: an array allocated with
  // malloc/realloc, whose entries are malloc'd (strdup'd) strings and whose
  // last slot is null. It may hold only the null (an empty vector); a null
  // `argv` is treated the same way.
  //
  // Returns the new engine id as "<id>\n". A program that cannot be executed
  // (empty vector, name not found, not executable) still gets an id: its
  // child writes the "Unable to exec" trace line to the engine's standard
  // output and exits with status 255. When fork itself fails, returns
  // "Err: Unable to fork! (<error text>)\n", hands out no id and frees `argv`.
  std::string startDaemon(char** argv) EXCLUDES(daemon_mgr_mutex);

  // Returns "Pid: <id>\nSystem Pid: <pid>\nApp: <argv entries, each preceded
  // by a space>\nRunning: True\n" or, once collected, "...Running: False\n"
  // followed by "ret: <retCode>\n". For an id never handed out, returns
  // "Err: 3 (No such process)\n".
  std::string getPidStatus(long pid) EXCLUDES(daemon_mgr_mutex);

  // Sends signal `sig` to program `pid` while it is running. Returns
  // "Err: <code> (<error text for code>)\n" where code is 3 for an id never
  // handed out or a program no longer running, 0 when the signal was sent
  // ("Err: 0 (Success)\n") and -1 when sending it failed. Leaves `running`
  // alone: the reaper records the end.
  std::string killPid(long pid, int sig) EXCLUDES(daemon_mgr_mutex);

  // Collects, without waiting, the exit status of every running program that
  // has ended, and marks it not running. Returns 0.
  int reaper() EXCLUDES(daemon_mgr_mutex);

  // Sends SIGKILL to every program still running and marks it not running
  // (its retCode stays 0). Shutdown calls this to stop background programs
  // before the rest of the engine goes away; the destructor calls it too.
  void killRunning() EXCLUDES(daemon_mgr_mutex);

 private:
  // Guards every manager's map, its records and its id counter.
  static engine_mutex daemon_mgr_mutex;

  // Every program started since construction, by engine id; entries are never
  // removed.
  std::map<long, std::unique_ptr<daemon_info>> process_list GUARDED_BY(daemon_mgr_mutex);
  // The last engine id handed out; 0 at construction.
  long pid_counter GUARDED_BY(daemon_mgr_mutex) = 0;
};

#endif  // KDL_ENGINE_DAEMON_MGR_H_
