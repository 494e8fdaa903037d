// Serving one accepted connection on the main thread.
#ifndef KDL_ENGINE_CLIENT_DISPATCH_H_
#define KDL_ENGINE_CLIENT_DISPATCH_H_

#include <sys/types.h>

#include "client_connection.h"
#include "request_limits.h"

// Reads the request on `conn`'s descriptor, carries it out and writes the
// reply that belongs to its kind. A page request moves to a page worker with
// a duplicate of the descriptor and `conn`'s usage ticket: the worker answers
// and then counts the client finished. Otherwise the ticket stays in `conn`,
// and the client counts as finished when the caller destroys `conn`.
// The client has `limit_seconds` to send its whole request (of at most
// `limits`' bytes for its admission), else nothing of it is done and the
// connection is dropped (logged), and as long again to take its reply. Returns 1 when the engine
// is to stop (a quit request), else 0. Does not close `conn`'s descriptor;
// destroying `conn` does.
// With `pages_only`, an exchange that opens any block but a page request is
// refused as a whole: nothing of it is carried out and the reply is one
// "Access denied" line. A page request passes on only what `limits` and the
// peer's admission allow of its arguments and environment
// (page_entry_filter.h).
int processClient(client_connection& conn, int limit_seconds, bool pages_only = false,
                  const request_limits& limits = request_limits());

// Answers a peer that the engine does not serve: reads and drops what it
// sends (up to its closing client tag, end of input, a second in all or
// 64 KiB) and writes one line it can show. Does not close `fd`; the
// connection that holds it also holds the client's usage ticket.
void refuseClient(int fd, uid_t uid, pid_t pid);

#endif  // KDL_ENGINE_CLIENT_DISPATCH_H_
