// Serving one accepted connection on the main thread.
#ifndef KDL_ENGINE_CLIENT_DISPATCH_H_
#define KDL_ENGINE_CLIENT_DISPATCH_H_

#include <sys/types.h>

#include <string>

#include "client_connection.h"
#include "request_limits.h"
#include "request_reader.h"

// Carries out the complete request in `request` (as request_reader read it)
// for the client on `conn`, the `client`th accepted, collecting the reply
// that belongs to its kind in `reply`. A page request moves to a page worker
// with a duplicate of the descriptor and `conn`'s usage ticket: the worker
// answers (taking up to `limit_seconds` for it) and then counts the client
// finished. Otherwise the ticket stays in `conn`, and the client counts as
// finished when the caller destroys `conn`. Returns 1 when the engine is to
// stop (a quit request), else 0. Does not write the reply, nor write the
// checkpoint: the caller does both, in that order (wants_checkpoint()).
// With `pages_only`, an exchange that opens any block but a page request is
// refused as a whole: nothing of it is carried out and the reply is one
// "Access denied" line. A page request passes on only what `limits` and the
// peer's admission allow of its arguments and environment
// (page_entry_filter.h). Main thread only.
int serve_request(client_connection& conn, std::string& request, int client, int limit_seconds,
                  bool pages_only, const request_limits& limits, std::string* reply);

// True when the request serve_request carried out last was a screen or
// variable request: its changes are to be in the checkpoint before its reply
// leaves.
bool wants_checkpoint();

// Reads the request on `conn`'s descriptor (waiting for it up to
// `limit_seconds`), carries it out and writes the reply, as above, for a
// client on a connection of its own. A request not in within the limit, or
// larger than `limits` allow for its admission, is not carried out at all
// and the connection is dropped (logged). Writes the checkpoint when the
// request changed what it holds. Does not close `conn`'s descriptor;
// destroying `conn` does.
int processClient(client_connection& conn, int limit_seconds, bool pages_only = false,
                  const request_limits& limits = request_limits());

// Logs why the request of the `client`th accepted client was dropped
// unread: not in within `limit_seconds`, or over its `max_bytes`.
void log_dropped(request_end end, int client, int limit_seconds, size_t max_bytes,
                 bool pages_only);

// Writes `text` to the client on `fd`, waiting up to `limit_ms` for it to
// take the bytes; a client that stops reading is given up on (logged).
// Returns false when the reply did not go out whole.
bool write_reply(int fd, const std::string& text, int limit_ms);

// Logs that the engine does not serve the peer `uid` (process `pid`) and
// returns the one line it gets, which it can show.
std::string refusal_line(uid_t uid, pid_t pid);

// How long, and how much, a refused peer may send before its line: it is
// read first, since closing a socket with unread data resets the peer, which
// would then lose the refusal.
constexpr int kRefusedReadMs = 1000;
constexpr size_t kRefusedReadBytes = 65536;

#endif  // KDL_ENGINE_CLIENT_DISPATCH_H_
