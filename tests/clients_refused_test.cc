// Clients run as a user the engine does not serve.
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_run.h"
#include "engine_harness.h"
#include "gtest/gtest.h"

namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A refused request larger than what the engine reads of a refused peer
// (64 KiB) was cut off while being written, and the client started it again
// every second, for ever.
TEST(RefusedClient, LargeRefusedRequestIsNotRetried) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const struct passwd* pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t nobody = pw->pw_uid;
  engine_process engine;
  const std::string socket = "KDL_INSTALLER_SOCKET=" + engine.socket_path();
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"var-client",
       {VAR_CLIENT_BIN, "a", std::string(100000, 'a'), "b", std::string(100000, 'b'), "c",
        std::string(100000, 'c')}},
      {"daemon-client",
       {DAEMON_CLIENT_BIN, "--start", "/bin/true", std::string(120000, 'd'),
        std::string(120000, 'e')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    child_options options;
    options.uid = static_cast<int>(nobody);
    options.env = {socket};
    const std::string before = engine.log();
    const child_result r = run_child(c.argv, options);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Access denied: the install engine does not serve uid " +
                         std::to_string(nobody) + ".\n\n");
    // The engine was asked once.
    const std::string log = engine.log().substr(before.size());
    EXPECT_EQ(count_of(log, " -- Refused client: uid " + std::to_string(nobody)), 1u) << log;
  }
  EXPECT_EQ(engine.exchange(canonical_request("<variable>\n<get>\na\n</get>\n</variable>\n")), "");
  EXPECT_EQ(engine.quit(), 0);
}

}  // namespace
