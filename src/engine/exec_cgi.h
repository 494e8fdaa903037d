// Runs one installer screen program as a CGI program and keeps what it
// printed.
//
// The executor takes its own deep copy of the web request, completes it to a
// CGI environment (program path as argument 0, "REQUEST_METHOD=" and, for a
// POST, "CONTENT_LENGTH="), starts the program on three pipes, feeds it the
// POST body, collects its standard output and standard error, waits for it
// and records its exit status.
//
// The object is used once: construct, exec(), read the results, destroy.
// exec() and the accessors belong to one thread; cancelCGI() is the one call
// meant for another thread, which must keep the object alive until that call
// has returned.
#ifndef KDL_ENGINE_EXEC_CGI_H_
#define KDL_ENGINE_EXEC_CGI_H_

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "engine_mutex.h"
#include "html_access_data.h"
#include "thread_annotations.h"
#include "unique_fd.h"

class exec_cgi {
 public:
  // Copies `item` and completes the copy: its method becomes `requestMethod`
  // when that is "GET" or "POST" (any other text keeps `item`'s method), its
  // argument 0 becomes `arg0`, then "REQUEST_METHOD=<method>" is appended to
  // its environment ("REQUEST_METHOD=" alone when the method is unknown) and,
  // for a POST only, "CONTENT_LENGTH=<length of the body in bytes>".
  // `arg0` is the program's path, used as given: relative to the working
  // directory, never searched in PATH.
  exec_cgi(const html_access_data& item, std::string arg0, std::string requestMethod);
  virtual ~exec_cgi();

  exec_cgi(const exec_cgi&) = delete;
  exec_cgi& operator=(const exec_cgi&) = delete;

  // Runs the program once and blocks until it has ended. The program runs in
  // a session of its own with descriptors 0, 1 and 2 on the pipes, 3 to 127
  // closed, no blocked signals and exactly the copy's environment. A POST
  // body is written to its standard input while its output is collected, and
  // that input stays open until collection has ended, so the program must
  // read exactly CONTENT_LENGTH bytes rather than wait for end of file.
  //
  // Returns:
  //   0  the program ran (or could not be executed: then getStdOut() is the
  //      "Internal install engine failure -- unable to exec <path>." page and
  //      getReturnCode() 255) and both its output streams ended;
  //  -1  the pipes or the process could not be created: nothing ran, the
  //      texts are empty and getReturnCode() is 0;
  //  -2  cancelCGI() was called before or during the run: getStdOut() is the
  //      "Please Wait" page and getReturnCode() is -1.
  int exec() EXCLUDES(cgi_mutex);

  // Everything the program wrote to its standard output / error, in order.
  // Each chunk of up to 1023 bytes is kept only up to its first NUL byte.
  std::string getStdOut() const { return stdOut; }
  std::string getStdErr() const { return stdErr; }

  // The exit-status byte after a completed run (0 when the program was killed
  // by a signal), -1 after a cancelled run, 0 before a run.
  int getReturnCode() const { return returnCode; }

  // Marks the run cancelled and, while the child has been started and not
  // yet waited for, sends SIGKILL to its whole process group (the child runs
  // in a session of its own, so the group is the child and every program it
  // started without exec). exec() notices the mark at its next silent
  // second, or ends at once when the kill closes the program's output, and
  // collects the child. Callable from any
  // thread, at any time, any number of times.
  void cancelCGI() EXCLUDES(cgi_mutex);

 private:
  // Creates the pipes and starts the child. Returns its process id and the
  // parent's ends (fdIn to write, fdOut and fdErr to read; all close-on-exec
  // and at or above 3); -1 with nothing left open when no process could be
  // made; 0 with nothing open and `exec_failed` set (stdOut the failure
  // page) when the program could not be executed.
  pid_t execChild(unique_fd& fdIn, unique_fd& fdOut, unique_fd& fdErr);
  // Starts sending the POST body to fdIn without blocking; getChild writes
  // the rest as the program reads it. Returns 0.
  int sendChild(int fdIn);
  // Collects both output streams until both have ended. Returns 0, or -2
  // when a 1-second pass stays silent after cancelCGI().
  int getChild(int fdOut, int fdErr) EXCLUDES(cgi_mutex);
  // Writes as much of the unsent body as the pipe takes now, and closes the
  // program's input once it is all written.
  void sendPending();
  // Closes the program's input (body_fd) unless it is closed already.
  void endBody();
  // Waits for `child` and returns the exit-status byte of its wait status.
  int waitChild(pid_t child) EXCLUDES(cgi_mutex);
  bool cancelled() EXCLUDES(cgi_mutex);

  std::unique_ptr<html_access_data> environment;  // The completed copy of the request.
  std::string stdOut;
  std::string stdErr;
  int returnCode;

  // Guards the fields that cancelCGI() shares with the running exec().
  engine_mutex cgi_mutex;
  pid_t pid GUARDED_BY(cgi_mutex);       // The child; 0 before the start, -1 if it failed.
  int cancel_cgi GUARDED_BY(cgi_mutex);  // 1 once cancelCGI() has been called.
  // Set just before the child's status is collected: from then on its id may
  // belong to another process, so it must not be signalled.
  bool child_waited GUARDED_BY(cgi_mutex);
  bool child_killed GUARDED_BY(cgi_mutex);  // SIGKILL has been sent.

  // The program could not be executed (exec()'s thread only).
  bool exec_failed = false;

  // The POST body still to be written, and the program's input it goes to
  // (empty once closed); touched by exec()'s thread only.
  unique_fd body_fd;
  size_t body_size;
  size_t body_sent;
};

#endif  // KDL_ENGINE_EXEC_CGI_H_
