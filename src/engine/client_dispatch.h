// Serving one accepted connection on the main thread.
#ifndef KDL_ENGINE_CLIENT_DISPATCH_H_
#define KDL_ENGINE_CLIENT_DISPATCH_H_

#include <sys/types.h>

// Reads the request on `fd`, carries it out and writes the reply that belongs
// to its kind; decrements the usage counter for this client exactly once.
// The client has `limit_seconds` to send its whole request (of at most
// 256 MiB), else nothing of it is done and the connection is dropped
// (logged), and as long again to take its reply. Returns 1 when the engine
// is to stop (a quit request), else 0. Does not close `fd`; the caller does.
// With `pages_only`, an exchange that opens any block but a page request is
// refused as a whole: nothing of it is carried out and the reply is one
// "Access denied" line.
int processClient(int fd, int limit_seconds, bool pages_only = false);

// Answers a peer that the engine does not serve: reads and drops what it
// sends (up to its closing client tag, end of input, a second in all or
// 64 KiB), writes one line it can show, and decrements the usage counter.
// Does not close `fd`.
void refuseClient(int fd, uid_t uid, pid_t pid);

#endif  // KDL_ENGINE_CLIENT_DISPATCH_H_
