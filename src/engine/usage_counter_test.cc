// A usage ticket counts its client in once and out once, wherever it moves,
// and a client connection gives its ticket back only after closing its
// descriptor.

#include "usage_counter.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <utility>

#include "client_connection.h"
#include "gtest/gtest.h"

namespace {

// Each case hands a freshly issued ticket by value to one way of letting it go. The count must be
// back to its starting value once let_go returns, and the client serial must have moved on by
// exactly one for the one issue.
TEST(UsageTicketTest, CountsInOnIssueAndOutOnceWhateverPathLetsItGo) {
  struct Case {
    const char* path;
    void (*let_go)(usage_ticket ticket);
  };
  // In the thread case the ticket moves into the lambda's capture, and the test expects the count
  // back by the time join returns.
  const Case cases[] = {
      {"scope exit", [](usage_ticket) {}},
      {"moved, then both ends go",
       [](usage_ticket ticket) { usage_ticket moved(std::move(ticket)); }},
      {"moved-over by an empty ticket", [](usage_ticket ticket) { ticket = usage_ticket(); }},
      {"moved to another thread",
       [](usage_ticket ticket) { std::thread([t = std::move(ticket)] {}).join(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const int before = statCounter();
    const int serial = clientNumber();
    usage_ticket ticket = usage_ticket::issue();
    EXPECT_TRUE(ticket.held());
    EXPECT_EQ(statCounter(), before + 1);
    EXPECT_EQ(clientNumber(), serial + 1);
    // Moving into the by-value parameter empties the local, which the next check reads, so the one
    // decCounter happens inside let_go.
    c.let_go(std::move(ticket));
    EXPECT_FALSE(ticket.held());
    EXPECT_EQ(statCounter(), before);
  }
}

// Assigning over a held ticket counts its own client out first. So two issues followed by two
// assignments leave the count where it began.
TEST(UsageTicketTest, MoveAssignGivesBackTheTicketItReplaces) {
  const int before = statCounter();
  usage_ticket first = usage_ticket::issue();
  usage_ticket second = usage_ticket::issue();
  EXPECT_EQ(statCounter(), before + 2);
  first = std::move(second);
  EXPECT_EQ(statCounter(), before + 1);
  first = usage_ticket();
  EXPECT_EQ(statCounter(), before);
}

// A default ticket never called incCounter, so its destructor must not call decCounter either.
TEST(UsageTicketTest, DefaultTicketCountsNothing) {
  const int before = statCounter();
  { usage_ticket none; }
  EXPECT_EQ(statCounter(), before);
}

// A connected socket pair gives the connection a real descriptor, and the test keeps the other end
// to watch it close.
TEST(ClientConnectionTest, DestroyingItClosesTheDescriptorAndCountsTheClientFinished) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  unique_fd peer(ends[1]);
  const int before = statCounter();
  auto conn = std::make_unique<client_connection>(unique_fd(ends[0]), usage_ticket::issue());
  conn->request = std::make_unique<html_access_data>();
  EXPECT_EQ(statCounter(), before + 1);

  // Handed to a thread as a raw start argument, and destroyed there.
  std::thread worker(
      [handed = conn.release()] { std::unique_ptr<client_connection> owned(handed); });
  worker.join();

  char byte;
  // read on this blocking socket returns 0 only once every descriptor for the other end is closed;
  // if one were still open, the test would wait here.
  EXPECT_EQ(read(peer.get(), &byte, 1), 0) << "the peer sees end of file";
  EXPECT_EQ(statCounter(), before);
}

}  // namespace
