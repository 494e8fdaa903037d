// The command-line clients against a real engine on a private socket: every
// command line does what it says and prints the engine's reply with one
// added newline.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client_runner.h"
#include "engine_harness.h"
#include "process_awaits_input.h"
#include "gtest/gtest.h"
#include "test_files.h"
#include "unique_fd.h"

namespace {

struct step {
  std::vector<std::string> args;  // after the program name
  std::string out;                // expected standard output
};

class ClientsTest : public ::testing::Test {
 protected:
  client_result daemon(const std::vector<std::string>& args) {
    return run("daemon-client", DAEMON_CLIENT_BIN, args);
  }

  // Runs the steps in order; each must exit 0 with nothing on standard error.
  void run_steps(const char* name, const char* path, const std::vector<step>& steps) {
    for (const step& s : steps) {
      std::string shown = name;
      for (const auto& arg : s.args) shown += " [" + arg + "]";
      SCOPED_TRACE(shown);
      client_result r = run(name, path, s.args);
      EXPECT_EQ(r.out, s.out);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
    }
  }

  // Polls --status until the engine's reaper has seen the end (bounded).
  std::string status_once_ended(const std::string& id) {
    std::string out;
    wait_until([&] {
      out = daemon({"--status", id}).out;
      return out.find("Running: False\n") != std::string::npos;
    });
    return out;
  }

  client_result run(const char* name, const char* path, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {name};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_client(path, argv, engine_.socket_path());
  }

  engine_process engine_;
};

TEST_F(ClientsTest, VarClientPutsAndGets) {
  run_steps("var-client", VAR_CLIENT_BIN,
            {
                {{"version"}, "KDL 1.0\n"},
                {{"never-set"}, ""},
                // A last name without a value is ignored.
                {{"A", "1", "B"}, ""},
                {{"A"}, "1\n"},
                {{"B"}, ""},
                {{"X", "1", "Y", "2"}, ""},
                {{"X"}, "1\n"},
                {{"Y"}, "2\n"},
                // A put replaces the value instead of adding to it.
                {{"X", "3"}, ""},
                {{"X"}, "3\n"},
                {{"X", ""}, ""},
                {{"X"}, ""},
                // The client's quotes are removed by the engine, nothing else.
                {{"spaces", "a value  with spaces "}, ""},
                {{"spaces"}, "a value  with spaces \n"},
                {{"quoted", "say \"hi\""}, ""},
                {{"quoted"}, "say \"hi\"\n"},
                {{"tagged", "</put>"}, ""},
                {{"tagged"}, "</put>\n"},
                {{"  lead", "v"}, ""},
                {{"  lead"}, "v\n"},
                // After "--" a name may begin with "--".
                {{"--", "--other", "w", "plain", "p"}, ""},
                {{"--", "--other"}, "w\n"},
                {{"plain"}, "p\n"},
                // Followed by "=" the tag is a name to the engine.
                {{"</put>", "x"}, ""},
                {{"</put>"}, "x\n"},
            });
}

// "var-client --laod answers" exited 0 and created a variable named
// "--laod": a mistyped option became a variable.
TEST_F(ClientsTest, VarClientMistypedOptionIsRefusedNotStored) {
  const std::string usage = run("var-client", VAR_CLIENT_BIN, {"--help"}).out;
  ASSERT_NE(usage.find("var-client: -- variable [value]"), std::string::npos) << usage;
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the line before the usage
  };
  const Case cases[] = {
      {{"--laod", "answers"},
       "var-client: unknown option --laod (a variable whose name begins with \"--\" goes after "
       "\"--\")\n"},
      {{"--laod"},
       "var-client: unknown option --laod (a variable whose name begins with \"--\" goes after "
       "\"--\")\n"},
      {{"a", "1", "--b", "2"},
       "var-client: argument \"--b\" begins with \"--\": such a name goes after \"--\"; nothing "
       "was sent to the engine\n"},
      {{"--"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " (" + std::to_string(c.args.size()) + " arguments)");
    client_result r = run("var-client", VAR_CLIENT_BIN, c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + usage);
  }
  // Nothing reached the engine.
  run_steps("var-client", VAR_CLIENT_BIN,
            {{{"--find", ""}, "version\n\n"}, {{"--", "--laod"}, ""}, {{"a"}, ""}});
}

// A relative --save path landed in the engine's working folder (the run
// folder of run-installer.sh, removed with it), not where the user stood.
TEST_F(ClientsTest, VarClientRelativeSaveAndLoadPathsAreTheCallersFolder) {
  const std::string here = engine_.dir() + "/caller";
  std::filesystem::create_directory(here);
  auto in_folder = [&](const std::string& args) {
    return run_client("/bin/sh",
                      {"sh", "-c", "cd '" + here + "' && exec " VAR_CLIENT_BIN " " + args},
                      engine_.socket_path());
  };
  run_steps("var-client", VAR_CLIENT_BIN, {{{"kept", "saved value"}, ""}});
  client_result saved = in_folder("--save answers");
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_NE(read_file(here + "/answers").find("\"kept\" = \"saved value\""), std::string::npos);
  run_steps("var-client", VAR_CLIENT_BIN, {{{"kept", "changed"}, ""}});
  client_result loaded = in_folder("--load ./answers");
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  run_steps("var-client", VAR_CLIENT_BIN, {{{"kept"}, "saved value\n"}});
  // A failure names the path the engine was given.
  client_result missing = in_folder("--load nothing-here");
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.err, "Error: the variables were not loaded from " + here +
                             "/nothing-here (the engine's log says why)\n\n");
}

TEST_F(ClientsTest, VarClientFindsDeletesAndDumps) {
  run_steps("var-client", VAR_CLIENT_BIN,
            {
                {{"app:one", "1", "apple", "2", "app:two", "3", "b", "4"}, ""},
                // One name per line in byte order, then the added newline.
                {{"--find", "app"}, "app:one\napp:two\napple\n\n"},
                // An empty key could not be sent at all; it lists every name.
                {{"--find", ""}, "app:one\napp:two\napple\nb\nversion\n\n"},
                {{"--FIND", "app:", "ignored"}, "app:one\napp:two\n\n"},
                {{"--find", "zzz"}, ""},
                {{"--delete", "app:one", "apple"}, ""},
                {{"--find", "app"}, "app:two\n\n"},
                {{"--Delete", "b"}, ""},
                {{"b"}, ""},
                {{"--debug", "ignored"}, ""},
                {{"--DEBUG"}, ""},
            });
  // The variables went to the engine's trace, not to the client.
  EXPECT_NE(engine_.log().find(" -- app:two = 3\n"), std::string::npos) << engine_.log();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST_F(ClientsTest, VarClientSaveWritesTheVariableFile) {
  std::string file = engine_.dir() + "/saved vars";
  run_steps("var-client", VAR_CLIENT_BIN,
            {
                {{":global", "v 1", "no-form", "x", ":another", "2"}, ""},
            });
  run_steps("screen-client", SCREEN_CLIENT_BIN, {{{"-a", "s1.cgi"}, ""}});
  run_steps("var-client", VAR_CLIENT_BIN, {{{"--SAVE", file, "ignored"}, ""}});

  // The header names the user as the id command does, and the time.
  client_result id = run_client("/usr/bin/id", {"id"}, "");
  ASSERT_EQ(id.status, 0);
  std::string text = read_file(file);
  std::string expected_start = "#\n# Install by user: " + id.out + "#              on: ";
  ASSERT_EQ(text.substr(0, expected_start.size()), expected_start) << text;
  static const std::regex kRest(
      "[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} UTC\n([\\s\\S]*)");
  std::smatch m;
  std::string rest = text.substr(expected_start.size());
  ASSERT_TRUE(std::regex_match(rest, m, kRest)) << text;
  EXPECT_EQ(m[1].str(),
            "\n#\n# Global Data\n#\n\":another\" = \"2\"\n\":global\" = \"v 1\"\n"
            "\n#\n# File: s1.cgi\n# id:   \n#\n"
            "\n#\n# Set by a screen, not a form field\n#\n\"no-form\" = \"x\"\n");
}

TEST_F(ClientsTest, VarClientLoadReplacesValuesAndKeepsTheOthers) {
  std::string file = engine_.dir() + "/answers";
  write_file(file,
             "# answers for a replayed installation\n"
             "\"loaded\" = \"from file\"\n"
             "  # a comment after blanks\n"
             "\"name only\"\n");
  run_steps("var-client", VAR_CLIENT_BIN,
            {
                {{"loaded", "old", "kept", "k"}, ""},
                {{"--load", file}, ""},
                // Loading again replaces instead of appending.
                {{"--Load", file, "ignored"}, ""},
                {{"loaded"}, "from file\n"},
                {{"kept"}, "k\n"},
                {{"--find", "name"}, "name only\n\n"},
                {{"name only"}, ""},
            });
}

TEST_F(ClientsTest, VarClientSaveThenLoadRestoresDeletedVariables) {
  std::string file = engine_.dir() + "/round-trip";
  run_steps("var-client", VAR_CLIENT_BIN,
            {
                {{":disk", "/dev/sda 2"}, ""},
                {{"--save", file}, ""},
                {{"--delete", ":disk"}, ""},
                {{":disk"}, ""},
                {{"--load", file}, ""},
                {{":disk"}, "/dev/sda 2\n"},
            });
}

// The engine reports no outcome of a save or load: a file that cannot be
// written or read still ends in an empty reply and status 0.
// A save or load that failed printed nothing and exited 0, so a script went
// on to install with default answers; the failure was only in the engine log.
TEST_F(ClientsTest, VarClientSaveAndLoadFailuresAreReported) {
  std::string missing = engine_.dir() + "/no-such-dir/vars";
  run_steps("var-client", VAR_CLIENT_BIN, {{{"kept", "yes"}, ""}});
  struct Case {
    const char* option;
    std::string error;
  };
  const Case cases[] = {
      {"--save", "Error: the variables were not saved to " + missing +
                     " (the engine's log says why)\n\n"},
      {"--load", "Error: the variables were not loaded from " + missing +
                     " (the engine's log says why)\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    client_result r = run("var-client", VAR_CLIENT_BIN, {c.option, missing});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_NE(engine_.log().find(" -- Unable to open variable file " + missing + "\n"),
            std::string::npos);
  // A save that works still answers nothing.
  run_steps("var-client", VAR_CLIENT_BIN,
            {{{"--save", engine_.dir() + "/vars"}, ""}, {{"--load", engine_.dir() + "/vars"}, ""},
             {{"kept"}, "yes\n"}});
}

// --load of a FIFO held the engine's main thread, and every client after it,
// for good; --load /dev/zero kept it reading without end while it held the
// variable store; --load of a folder answered success.
TEST_F(ClientsTest, VarClientLoadOfAFifoADeviceOrAFolderIsRefusedAtOnce) {
  run_steps("var-client", VAR_CLIENT_BIN, {{{"kept", "yes"}, ""}});
  const std::string fifo = engine_.dir() + "/fifo";
  const std::string folder = engine_.dir() + "/folder";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      // A missing file was logged as "Unable to open variable file", saying not why.
      {engine_.dir() + "/no-such-answers", std::string("cannot open it: ") + strerror(ENOENT)},
      {fifo, "it is a FIFO, not a regular file"},
      {"/dev/zero", "it is a character device, not a regular file"},
      {folder, "it is a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    client_result r = run("var-client", VAR_CLIENT_BIN, {"--load", c.path});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: the variables were not loaded from " + c.path +
                         " (the engine's log says why)\n\n");
    EXPECT_NE(
        engine_.log().find(" -- Variables not loaded from " + c.path + ": " + c.reason + "\n"),
        std::string::npos)
        << engine_.log();
    // The engine serves the next client at once.
    run_steps("var-client", VAR_CLIENT_BIN, {{{"kept"}, "yes\n"}});
  }
}

TEST_F(ClientsTest, ScreenClientReshapesAndListsTheScreens) {
  run_steps("screen-client", SCREEN_CLIENT_BIN,
            {
                {{"-l"}, "(none)\n\n"},
                // On an empty list an insert adds at the end.
                {{"-i", "s0"}, ""},
                {{"-a", "a1", "a2"}, ""},
                {{"-l", "ignored"}, "s0 ()\na1 ()\na2 ()\n(none)\n\n"},
                // Before any page the first screen is where inserts go.
                {{"-i", "s1", "s2", "s3"}, ""},
                {{"-l"}, "s0 ()\ns1 ()\ns2 ()\ns3 ()\na1 ()\na2 ()\n(none)\n\n"},
                {{"-f", "done.cgi", "ignored.cgi"}, ""},
                {{"-add", "last.cgi"}, ""},
                {{"-l"}, "s0 ()\ns1 ()\ns2 ()\ns3 ()\na1 ()\na2 ()\nlast.cgi ()\ndone.cgi ()\n\n"},
                {{"-f", "end.cgi"}, ""},
                // Without a current screen there is no id to set.
                {{"-n", "welcome"}, ""},
                {{"-d", "anything"}, ""},
                {{"-l"}, "s0 ()\ns1 ()\ns2 ()\ns3 ()\na1 ()\na2 ()\nlast.cgi ()\nend.cgi ()\n\n"},
                // No screen reached yet: every screen is a future one.
                {{"-r", "ignored"}, ""},
                {{"-l"}, "end.cgi ()\n\n"},
            });
}

TEST_F(ClientsTest, DaemonClientStartsWatchesAndKills) {
  client_result started = daemon({"--start", "/bin/sleep", "60"});
  EXPECT_EQ(started.out, "1\n\n");
  EXPECT_EQ(started.status, 0);

  client_result status = daemon({"--status", "1"});
  pid_t pid = system_pid(status.out);
  ASSERT_GT(pid, 0) << status.out;
  EXPECT_EQ(status.out, "Pid: 1\nSystem Pid: " + std::to_string(pid) +
                            "\nApp: /bin/sleep 60\nRunning: True\n\n");
  EXPECT_TRUE(process_alive(pid));

  EXPECT_EQ(daemon({"--KILL", "1"}).out, "Err: 0 (Success)\n\n");
  EXPECT_EQ(status_once_ended("1"), "Pid: 1\nSystem Pid: " + std::to_string(pid) +
                                        "\nApp: /bin/sleep 60\nRunning: False\nret: 137\n\n");
  EXPECT_FALSE(process_alive(pid));
}

TEST_F(ClientsTest, DaemonClientRowsAndIdsNeverHandedOut) {
  run_steps("daemon-client", DAEMON_CLIENT_BIN,
            {
                {{"--kill", "99"}, "Err: 3 (No such process)\n\n"},
                {{"--status", "99"}, "Err: 3 (No such process)\n\n"},
                {{"--status", "0"}, "Err: 3 (No such process)\n\n"},
                {{"--Start", "/bin/sh", "-c", "exit 7"}, "1\n\n"},
                // Alone, --start asks for an empty command: it still gets an id.
                {{"--start"}, "2\n\n"},
                {{"--status"}, ""},
                {{"--kill"}, ""},
                {{"--kill", "98", "99"}, "Err: 3 (No such process)\nErr: 3 (No such process)\n\n"},
            });
  std::string first = status_once_ended("1");
  EXPECT_EQ(first, "Pid: 1\nSystem Pid: " + std::to_string(system_pid(first)) +
                       "\nApp: /bin/sh -c exit 7\nRunning: False\nret: 7\n\n");
  std::string both = daemon({"--status", "1", "99"}).out;
  EXPECT_EQ(both, first.substr(0, first.size() - 1) + "Err: 3 (No such process)\n\n");
}

// True while a child of this process named `name` waits for input: a client
// does that only once its request is written.
bool child_awaits_reply(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = read_file(entry.path().string() + "/stat");
    const size_t close_paren = stat.rfind(") ");
    if (close_paren == std::string::npos || stat.find(" (" + name + ") ") == std::string::npos)
      continue;
    // After the name: the state, then the parent's id.
    if (atol(stat.c_str() + close_paren + 4) != getpid()) continue;
    if (process_awaits_input(atoi(entry.path().filename().c_str()))) return true;
  }
  return false;
}

// Stops the engine `pid` and waits until it is stopped: a stop takes effect
// when the process is next scheduled. One that does not stop is let go on.
bool stop_engine(pid_t pid) {
  if (kill(pid, SIGSTOP) != 0) return false;
  const bool stopped = wait_until([&] {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close_paren = stat.rfind(") ");
    return close_paren != std::string::npos && stat[close_paren + 2] == 'T';
  });
  if (!stopped) kill(pid, SIGCONT);
  return stopped;
}

// A request left in the engine's backlog when it shut down got no answer, and
// the client printed nothing and exited 0 as if it had been served. (An engine
// that reads every connection at once may serve a request that is whole in
// its backlog when a quit comes, so the engine here ends by a kill.)
TEST(ClientsBacklog, EngineGoneWithoutAnswerIsAFailure) {
  engine_process engine({"-m", "0x7"});
  ASSERT_TRUE(stop_engine(engine.pid())) << "the engine did not stop";
  client_result late;
  std::thread client([&] {
    late = run_client(VAR_CLIENT_BIN, {"var-client", "A", "1"}, engine.socket_path());
  });
  // The client has connected into the backlog and written its request once
  // it waits for the reply.
  const bool waits = wait_until([] { return child_awaits_reply("var-client"); });
  kill(engine.pid(), SIGKILL);
  engine.wait_exit(kPatienceSeconds);
  client.join();
  ASSERT_TRUE(waits) << "var-client did not wait for a reply within " << kPatienceSeconds << " s";
  EXPECT_EQ(late.status, 255);
  EXPECT_EQ(late.out, "");
  // Whether the client finds the engine already gone or only its connection
  // closed depends on which it looks at first; either way it says no answer came.
  const bool no_answer =
      late.err.find("The installer engine closed the connection without answering.\n") !=
          std::string::npos ||
      late.err.find("The installer engine ended before answering; the request may not have "
                    "been carried out.\n") != std::string::npos;
  EXPECT_TRUE(no_answer) << late.err;
}

// With the engine unreachable and standard error a pipe nobody read, the
// SIGPIPE handler's own message raised SIGPIPE again and every client looped
// for ever instead of ending with its failure status.
TEST(ClientsUnreachable, StandardErrorNobodyReadsEndsWithFailure) {
  struct Case {
    const char* path;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {VAR_CLIENT_BIN, {"var-client", "A", "1"}},
      {SCREEN_CLIENT_BIN, {"screen-client", "-l"}},
      {DAEMON_CLIENT_BIN, {"daemon-client", "--status", "1"}},
      {AUTOMATE_CLIENT_BIN, {"automate-client", "--status"}},
      {GATEWAY_BIN, {"html-gateway"}},
  };
  const std::string nowhere = "/tmp/kdl-no-engine-" + std::to_string(getpid()) + ".sock";
  std::vector<client_result> results(cases.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    runs.emplace_back([&, i] {
      results[i] = run_client(cases[i].path, cases[i].argv, nowhere, kPatienceSeconds, false, true);
    });
  }
  for (auto& run : runs) run.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].argv[0]);
    EXPECT_EQ(results[i].status, 255) << results[i].out;
  }
}

// An engine that had accepted a client and never answered (here: stopped)
// held the client for ever: a screen program, a script or the web server's
// CGI slot with it.
TEST(ClientsStoppedEngine, EveryClientGivesUpAfterItsTimeBound) {
  struct Case {
    const char* path;
    std::vector<std::string> argv;
    int status;
    std::string err;
  };
  const std::string no_answer =
      "The installer engine did not answer within 2 seconds (KDL_CLIENT_TIMEOUT).\n";
  engine_process engine;
  const std::string answers = engine.dir() + "/answers";
  std::ofstream(answers) << "";
  const std::vector<Case> cases = {
      {VAR_CLIENT_BIN, {"var-client", "A", "1"}, 255, no_answer},
      {SCREEN_CLIENT_BIN, {"screen-client", "-l"}, 255, no_answer},
      {DAEMON_CLIENT_BIN, {"daemon-client", "--status", "1"}, 255, no_answer},
      {AUTOMATE_CLIENT_BIN, {"automate-client", "--status"}, 255, no_answer},
      {GATEWAY_BIN, {"html-gateway"}, 255, no_answer},
      // --check reports on standard error and ends with status 1 when it
      // cannot check.
      {AUTOMATE_CLIENT_BIN,
       {"automate-client", "--check", answers},
       1,
       "automate-client: the install engine did not give its screen list (it ended, or gave no "
       "answer within 2 seconds: KDL_CLIENT_TIMEOUT)\n"},
  };
  ASSERT_TRUE(stop_engine(engine.pid())) << "the engine did not stop";
  setenv("KDL_CLIENT_TIMEOUT", "2", 1);
  setenv("REQUEST_METHOD", "GET", 1);
  std::vector<client_result> results(cases.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    runs.emplace_back([&, i] {
      results[i] = run_client(cases[i].path, cases[i].argv, engine.socket_path(), 120);
    });
  }
  for (auto& run : runs) run.join();
  unsetenv("KDL_CLIENT_TIMEOUT");
  unsetenv("REQUEST_METHOD");
  kill(engine.pid(), SIGKILL);
  engine.wait_exit(60);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].argv[0] + " " + (cases[i].argv.size() > 1 ? cases[i].argv[1] : ""));
    EXPECT_EQ(results[i].status, cases[i].status);
    EXPECT_EQ(results[i].err, cases[i].err);
    if (std::string(cases[i].path) != GATEWAY_BIN) {
      EXPECT_EQ(results[i].out, "");
    }
  }
}

}  // namespace
