// Feeds each input as one client request to the engine's dispatcher, the way
// the main loop serves an accepted connection: the bytes wait in a socket
// whose other end is closed, a fresh state manager serves them, and page
// workers are waited for before the managers are destroyed.
//
// Requests can ask for programs to be started and files to be written: the
// engine's calls run inside the sandbox of sandbox.h, so nothing is started,
// signalled or written outside a scratch directory.
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "client_dispatch.h"
#include "sandbox.h"
#include "state_mgr.h"
#include "trace.h"
#include "unique_fd.h"
#include "usage_counter.h"

namespace {

// The socket must hold the whole request before the dispatcher reads it;
// longer inputs are skipped.
constexpr size_t kMaxRequest = 64 * 1024;

// A page worker or automation thread that has not finished by then is a hang.
constexpr int kWorkerSeconds = 30;

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Page workers and the automation thread count themselves finished on the
// usage counter.
void wait_for_workers() {
  struct timespec pause = {0, 1000 * 1000};
  for (int waited = 0; statCounter() > 0; ++waited) {
    if (waited > kWorkerSeconds * 1000) {
      fprintf(stderr, "protocol_fuzz: a page worker or automation did not finish in %d s\n",
              kWorkerSeconds);
      abort();
    }
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  debug = 0;
  // Replies go to a closed socket.
  signal(SIGPIPE, SIG_IGN);
  if (!sandbox_init()) {
    perror("protocol_fuzz: cannot make the sandbox directory");
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxRequest) return -1;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) abort();
  unique_fd client_end(ends[0]);
  unique_fd request_end(ends[1]);
  int buffer = 4 * kMaxRequest;
  setsockopt(request_end.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (!write_all(request_end.get(), data, size)) abort();
  request_end.reset();

  sandbox_begin();
  state_engine = new state_mgr();
  {
    // As the accept loop does: the connection closes and counts its client
    // finished when the block ends, unless a page worker took it over.
    client_connection conn(std::move(client_end), usage_ticket::issue());
    processClient(conn, 5);
  }
  // An automation thread started by the request runs until automation is
  // switched off (a page without a form is asked for again every second);
  // switched off, it ends after its current step, as at shutdown.
  state_engine->enableAutomation(false);
  wait_for_workers();
  delete state_engine;
  state_engine = nullptr;
  sandbox_end();
  return 0;
}
