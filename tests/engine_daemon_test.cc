// Background programs started, watched and killed through a real engine.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "engine_harness.h"
#include "gtest/gtest.h"

namespace {

// Wraps `body` in a daemon block and frames it as one request through canonical_request.
std::string daemon_block(const std::string& body) {
  return canonical_request("<daemon>\n" + body + "</daemon>\n");
}

// Each line of `lines` is one argument word, the program first; the engine answers with the new id
// and a line end, as "1\n".
std::string start(const engine_process& engine, const std::string& lines) {
  return engine.exchange(daemon_block("<start>\n" + lines + "</start>\n"));
}

// The reply holds the lines Pid, System Pid, App and Running, plus ret once the program has ended.
std::string status(const engine_process& engine, long id) {
  return engine.exchange(daemon_block("<status>\n" + std::to_string(id) + "\n</status>\n"));
}

// Polls the status until the reaper has recorded the end (bounded).
std::string status_once_ended(const engine_process& engine, long id) {
  std::string text;
  wait_until([&] {
    text = status(engine, id);
    return text.find("Running: False\n") != std::string::npos;
  });
  return text;
}

// Ids follow the order of the start requests, so the second start gets 2 whatever order the
// programs end in.
TEST(EngineDaemon, IdsCountFromOneAndFinishedProgramsReportTheirStatus) {
  engine_process engine;
  EXPECT_EQ(start(engine, "/bin/sh\n-c\nexit 7\n"), "1\n");
  EXPECT_EQ(start(engine, "/bin/sh\n-c\nexit 0\n"), "2\n");
  std::string first = status_once_ended(engine, 1);
  EXPECT_EQ(first, "Pid: 1\nSystem Pid: " + std::to_string(system_pid(first)) +
                       "\nApp: /bin/sh -c exit 7\nRunning: False\nret: 7\n");
  EXPECT_NE(status_once_ended(engine, 2).find("Running: False\nret: 0\n"), std::string::npos);
}

TEST(EngineDaemon, ProgramIsFoundThroughPath) {
  engine_process engine;
  EXPECT_EQ(start(engine, "sh\n-c\nexit 4\n"), "1\n");
  EXPECT_NE(status_once_ended(engine, 1).find("App: sh -c exit 4\nRunning: False\nret: 4\n"),
            std::string::npos);
}

// With no lines the engine still hands out an id; the child cannot exec, so it ends with 255 and
// App stays empty.
TEST(EngineDaemon, EmptyStartRunsAChildThatCannotExec) {
  engine_process engine;
  EXPECT_EQ(start(engine, ""), "1\n");
  std::string text = status_once_ended(engine, 1);
  EXPECT_NE(text.find("\nApp:\nRunning: False\nret: 255\n"), std::string::npos) << text;
  EXPECT_NE(engine.log().find("Unable to exec (null).\n"), std::string::npos);
}

TEST(EngineDaemon, KillThenReap) {
  engine_process engine;
  EXPECT_EQ(start(engine, "/bin/sleep\n60\n"), "1\n");
  EXPECT_NE(status(engine, 1).find("Running: True\n"), std::string::npos);
  // The kill reply gives errno and its text; once the program has been reaped, a second kill finds
  // no process (3).
  EXPECT_EQ(engine.exchange(daemon_block("<kill>\n1\n</kill>\n")), "Err: 0 (Success)\n");
  // SIGKILL: 128 + 9, as shells report it.
  EXPECT_NE(status_once_ended(engine, 1).find("Running: False\nret: 137\n"), std::string::npos);
  EXPECT_EQ(engine.exchange(daemon_block("<kill>\n1\n</kill>\n")), "Err: 3 (No such process)\n");
}

TEST(EngineDaemon, ShutdownKillsProgramsStillRunning) {
  engine_process engine;
  EXPECT_EQ(start(engine, "/bin/sleep\n60\n"), "1\n");
  // The engine's own pid, read from the status reply, lets the test look at the process from
  // outside.
  pid_t pid = system_pid(status(engine, 1));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(process_alive(pid));
  EXPECT_EQ(engine.quit(), 0);
  // wait_until gives false when its bound passes with the process still alive.
  EXPECT_TRUE(wait_until([pid] { return !process_alive(pid); }))
      << "process " << pid << " still alive after " << kPatienceSeconds << " s";
}

}  // namespace
