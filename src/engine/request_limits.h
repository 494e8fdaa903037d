// How much one client may send the engine in one request, and how much one
// user may hold of it at once. Each limit is an
// engine option (engine_main.cc); the defaults are safe for a web installer.
#ifndef KDL_ENGINE_REQUEST_LIMITS_H_
#define KDL_ENGINE_REQUEST_LIMITS_H_

#include <cstddef>

struct request_limits {
  // The largest request of a fully admitted peer, closing tag included.
  size_t full_request_bytes = size_t{256} << 20;
  // The largest request of a peer admitted for page requests only: a POST
  // body of 64 MiB and room for the rest of the page request.
  size_t pages_request_bytes = size_t{65} << 20;
  // The longest argument, and the longest value of an environment entry, of
  // a page request.
  size_t page_value_bytes = 8192;
  // The most arguments, and the most environment entries, a page request
  // passes on.
  int page_entries = 64;
  // The most connections one user may hold open at once; the next is
  // closed at once.
  size_t connections_per_user = 256;
  // The most memory the unfinished requests of one user's connections may
  // hold in all; the connection that would go past it is dropped.
  size_t buffered_bytes_per_user = size_t{512} << 20;
};

#endif  // KDL_ENGINE_REQUEST_LIMITS_H_
