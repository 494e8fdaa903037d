// One web request in the shape in which a CGI program receives it: an
// argument vector, an environment vector, the POST body and the request
// method. Both vectors are kept ready for execve: null-terminated heap arrays
// of heap strings, in the order the entries were added.
//
// The record owns every string and array it holds and frees them in its
// destructor. It has no lock: one thread at a time fills or reads a record.
//
// Every string argument below must be non-null; it is copied, so the caller
// keeps ownership of it. When memory for an entry, an array or the body
// cannot be had, the record writes "Out of memory!" to the trace (mask 0x101)
// and ends the whole process with exit status 2; no operation returns an
// error.
#ifndef KDL_ENGINE_HTML_ACCESS_DATA_H_
#define KDL_ENGINE_HTML_ACCESS_DATA_H_

#include "unique_fd.h"

class html_access_data {
 public:
  enum requestType { UNKNOWN_METHOD = 0, GET = 1, POST = 2 };

  // The defaults every screen program receives: the single argument "arg0"
  // (a placeholder for the program path), then the environment entries
  // "PATH=" + $PATH (or "PATH=/bin:/usr/bin" when PATH is unset; an empty
  // PATH stays empty), "LANG=C", "INSTALL_LANG=" + $INSTALL_LANG (or
  // "INSTALL_LANG=C" when unset) and, only when PROGRAMFILES is set,
  // "PROGRAMFILES=" + $PROGRAMFILES. Empty body, method UNKNOWN_METHOD.
  html_access_data();

  // Deep copy: the same arguments, environment, body and method as `other`,
  // in new memory (not the defaults followed by `other`'s entries).
  html_access_data(const html_access_data& other);
  html_access_data& operator=(const html_access_data&) = delete;

  virtual ~html_access_data();

  // Appends a copy of `arg` as argument number getArgc(); the count grows by
  // one and the array stays null-terminated.
  void addArg(const char* arg);

  // Appends a copy of `env` to the environment like addArg. The NAME=value
  // form is not checked and duplicates are kept (a program looking a name up
  // sees the earliest entry).
  void addEnv(const char* env);

  // Appends `text` to the body, without separator. `text` may point into the
  // body itself. A body built of many pieces costs time linear in its length.
  void addPost(const char* text);

  // "GET" sets GET and "POST" sets POST (exact, case-sensitive); any other
  // text leaves the method unchanged.
  void setRequest(const char* type);

  // "GET" or "POST" (static texts), or null for UNKNOWN_METHOD.
  const char* getRequest() const;

  // Replaces argument 0 by a copy of `arg0`; the count does not change.
  // `arg0` may be argument 0 itself.
  void setArg0(const char* arg0);

  void setRequestT(requestType type) { request = type; }

  // The vectors themselves, null-terminated, in the type execve expects.
  // They belong to the record: callers must not change or free them, and a
  // later add or setArg0 may move them.
  char* const* getArgv() const { return argv.get(); }
  char* const* getEnvp() const { return envp.get(); }

  // The body, NUL-terminated; "" when there is none, never null. Valid until
  // the next addPost or the record's destruction.
  const char* getPost() const { return post.get(); }

  requestType getRequestT() const { return request; }
  int getArgc() const { return argc; }
  int getEnvc() const { return envc; }

 private:
  // Gives the record empty vectors and an empty body; returns false when
  // memory ran out.
  bool startEmpty();

  int argc;
  unique_argv argv;  // argc + 1 slots, the last one null
  int envc;
  unique_argv envp;  // envc + 1 slots, the last one null
  unique_malloc<char> post;
  size_t post_length;    // strlen of post
  size_t post_capacity;  // bytes allocated for post, its NUL included
  requestType request;
};

#endif  // KDL_ENGINE_HTML_ACCESS_DATA_H_
