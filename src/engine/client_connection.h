// One client connection as it moves through the engine: everything that
// serves the client, with one owner at a time.
#ifndef KDL_ENGINE_CLIENT_CONNECTION_H_
#define KDL_ENGINE_CLIENT_CONNECTION_H_

#include <memory>
#include <utility>

#include "html_access_data.h"
#include "unique_fd.h"
#include "usage_counter.h"

// The main loop makes one per accepted connection (its descriptor and a
// fresh ticket) and destroys it when the exchange is done, which closes the
// descriptor and counts the client finished. A page request moves instead
// into a second connection object, with the worker's own duplicate of the
// descriptor, the request and the ticket, which is released into the worker
// thread as its start argument (and taken back if the thread cannot start);
// the worker's destruction of it then closes the duplicate and counts the
// client finished. Move-only.
struct client_connection {
  client_connection(unique_fd descriptor, usage_ticket in_service)
      : ticket(std::move(in_service)), fd(std::move(descriptor)) {}

  // Declared first, so destroyed last: the client counts as finished only
  // once its request is gone and its descriptor closed.
  usage_ticket ticket;
  unique_fd fd;
  // The page request a worker answers; empty on the main loop's object.
  std::unique_ptr<html_access_data> request;
  // How long the client may take to read its reply, in milliseconds.
  int limit_ms = 0;
};

#endif  // KDL_ENGINE_CLIENT_CONNECTION_H_
