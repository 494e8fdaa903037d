// Every kind of exchange gives its client's usage count back exactly once,
// on the main loop or on the page worker that answers it.

#include "client_dispatch.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "state_mgr.h"
#include "trace.h"
#include "usage_counter.h"

namespace {

std::string request(const std::string& block) {
  return "<PPID>1</PPID>\n<client>\n" + block + "</client>\n";
}

// Everything the engine writes until it closes its last descriptor of the
// connection; bounded by `seconds`.
std::string read_to_end(int fd, int seconds) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    struct pollfd pfd = {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "no end of the reply within " << seconds << " s: " << text;
      return text;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return text;
    text.append(buf, n);
  }
}

// The usage count returns to `count` within `seconds`.
bool count_returns_to(int count, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (statCounter() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ClientDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    debug = 0;
    state_engine = new state_mgr();
  }
  void TearDown() override {
    delete state_engine;
    state_engine = nullptr;
  }
};

TEST_F(ClientDispatchTest, EveryKindOfExchangeGivesItsCountBackOnce) {
  // The page flow's answer when no screen has been added: it runs the
  // screen "(none)", which does not exist.
  const std::string kNoScreens =
      "Content-type: text/plain\n\nInternal install engine failure -- unable to exec (none).\n";
  struct Case {
    const char* what;
    std::string request;
    bool pages_only;
    std::string reply_start;  // the reply begins with this
    int quit;
  };
  const Case cases[] = {
      {"variable request", request("<variable>\n<get>\nversion\n</get>\n</variable>\n"), false,
       "KDL 1.0", 0},
      {"unknown request", request(""), false, "Invalid/Unknown Client Request! (pid 1)\n", 0},
      {"page request, answered by a worker",
       request("<html_access REQUEST=\"GET\">\n<args>\n</args>\n<env>\n</env>\n<post></post>\n"
               "</html_access>\n"),
       false, kNoScreens, 0},
      {"second page request, handed to the waiting worker",
       request("<html_access REQUEST=\"GET\">\n<args>\n</args>\n<env>\n</env>\n<post></post>\n"
               "</html_access>\n"),
       false, kNoScreens, 0},
      {"refused block of a page-only peer",
       request("<variable>\n<get>\nversion\n</get>\n</variable>\n"), true,
       "Access denied: the install engine serves this user page requests only.\n", 0},
      {"request cut off before its end", "<PPID>1</PPID>\n<client>\n<variable>\n", false, "", 0},
      {"quit", request("<quit/>\n"), false, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    unique_fd client(ends[1]);
    ASSERT_EQ(write(client.get(), c.request.data(), c.request.size()),
              static_cast<ssize_t>(c.request.size()));
    shutdown(client.get(), SHUT_WR);

    const int before = statCounter();
    int quit;
    {
      client_connection conn(unique_fd(ends[0]), usage_ticket::issue());
      quit = processClient(conn, 5, c.pages_only);
    }
    EXPECT_EQ(quit, c.quit);
    std::string reply = read_to_end(client.get(), 300);
    EXPECT_EQ(reply.compare(0, c.reply_start.size(), c.reply_start), 0) << reply;
    // Given back twice, the count would fall below `before` and stay there.
    EXPECT_TRUE(count_returns_to(before, 300)) << "in service: " << statCounter();
  }
}

}  // namespace
