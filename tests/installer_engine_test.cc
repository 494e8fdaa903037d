// The sample installer's screens on a real engine:
// - the checkpoint (-c): an engine killed with SIGKILL in the middle of a walk
//   and started again with the same checkpoint goes on where it stood and
//   finishes with the same answers as an uninterrupted walk; a damaged
//   checkpoint is refused and set aside;
// - the answer check (automate-client --check): each planted problem is
//   found, and the engine's store and position stay as they were;
// - saved answers: a walk's file checks clean, survives a load and a save on
//   fresh engines, and replays to the finish with the same answers.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_runner.h"
#include "engine_harness.h"
#include "gtest/gtest.h"
#include "test_files.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::string page_request(const char* method, const std::string& body = "") {
  return canonical_request(std::string("<html_access REQUEST=\"") + method +
                           "\">\n<args>\n</args>\n<env>\n</env>\n<post>" + body +
                           "</post>\n</html_access>\n");
}

std::string heading(const std::string& page) {
  std::smatch m;
  return std::regex_search(page, m, std::regex("<h1>([^<]*)</h1>")) ? m[1].str() : page;
}

// One post of the walk and the heading of the page it leads to.
struct step {
  std::string post;
  std::string next_heading;
};

// The sample installer's walk from the welcome screen to the finish, with a
// password and characters that need encoding.
const std::vector<step> kWalk = {
    {"Next=Start", "Target system"},
    {"hostname=gate-7&rootpw=s3cret%26more&ssh=on&board=ppc&timezone=Asia%2FTokyo&"
     "packages=tracing&motd=Hello+%3Cworld%3E+%26+%22all%22&Next=Next",
     "Network settings"},
    {"mode=static&address=10.0.0.5&netmask=255.255.255.0&gateway=10.0.0.1&dns=&Next=Next",
     "Installing"},
    {"Next=Next", "Summary"},
    {"Next=Finish", "Installation complete"},
};

// A run folder shaped like run-installer.sh's: the screens, the bad-post
// page, and "engine.sock" beside the screens pointing at the engine's
// socket, where the screens look for it.
class InstallerEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kdl-checkpoint-run-XXXXXX";
    dir_ = mkdtemp(pattern);
    std::filesystem::create_directories(dir_ + "/screens");
    for (const auto& entry : std::filesystem::directory_iterator(INSTALLER_DIR "/screens"))
      std::filesystem::create_symlink(entry.path(),
                                      dir_ + "/screens/" + entry.path().filename().string());
    std::filesystem::create_directory_symlink(INSTALLER_DIR "/webpages", dir_ + "/webpages");
    checkpoint_ = dir_ + "/engine.checkpoint";
    std::string path = std::string(CLIENT_BIN_DIR) + ":" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    setenv("KDL_INSTALL_STEP_SECONDS", "0.05", 1);
  }
  void TearDown() override {
    engine_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts an engine with the checkpoint; `fresh`: give it the screen list.
  void start(bool fresh) {
    engine_ = std::make_unique<engine_process>(std::vector<std::string>{"-c", checkpoint_},
                                               dir_ + "/screens");
    std::filesystem::remove(dir_ + "/engine.sock");
    std::filesystem::create_symlink(engine_->socket_path(), dir_ + "/engine.sock");
    if (!fresh) return;
    std::string command = "KDL_INSTALLER_SOCKET='" + engine_->socket_path() + "' " +
                          INSTALLER_DIR "/setup-screens.sh";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  void kill_engine() {
    ASSERT_EQ(kill(engine_->pid(), SIGKILL), 0);
    engine_->wait_exit(kPatienceSeconds);
    engine_.reset();
  }

  std::string page(const char* method, const std::string& body = "") {
    return engine_->exchange(page_request(method, body));
  }

  // Posts one step; on the install screen, waits for the job first.
  void take(const step& s) {
    if (s.post == "Next=Next" && s.next_heading == "Summary") {
      auto deadline = clock_type::now() + std::chrono::seconds(kPatienceSeconds);
      std::string shown = page("GET");
      while (shown.find("<td id=\"job-state\">Finished</td>") == std::string::npos &&
             clock_type::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        shown = page("GET");
      }
      ASSERT_NE(shown.find("<td id=\"job-state\">Finished</td>"), std::string::npos) << shown;
    }
    EXPECT_EQ(heading(page("POST", s.post)), s.next_heading) << s.post;
  }

  client_result client(const char* name, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {name};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_client(std::string(CLIENT_BIN_DIR) + "/" + name, argv, engine_->socket_path());
  }

  // Every variable but the ones that differ between any two runs.
  std::string answers() {
    std::string all =
        engine_->exchange(canonical_request("<variable>\n<find>\n\n</find>\n</variable>\n"));
    std::string kept;
    std::istringstream names(all);
    for (std::string name; std::getline(names, name);) {
      if (name == "install:job") continue;
      kept += name + " = " +
              engine_->exchange(
                  canonical_request("<variable>\n<get>\n" + name + "\n</get>\n</variable>\n")) +
              "\n";
    }
    return kept;
  }

  std::string screens() {
    return engine_->exchange(canonical_request("<screen>\n<status/>\n</screen>\n"));
  }

  std::string dir_;
  std::string checkpoint_;
  std::unique_ptr<engine_process> engine_;
};

TEST_F(InstallerEngine, KilledInTheMiddleResumesAndFinishesWithTheSameAnswers) {
  // The walk without interruption, for comparison.
  start(true);
  EXPECT_EQ(heading(page("GET")), "Welcome");
  for (const step& s : kWalk) take(s);
  const std::string expected_answers = answers();
  const std::string expected_screens = screens();
  const std::string expected_finish = page("GET");
  engine_.reset();
  std::filesystem::remove(checkpoint_);

  // The same walk, killed twice: on the network screen and while installing.
  for (size_t kill_after : {size_t{2}, size_t{3}}) {
    SCOPED_TRACE("killed after step " + std::to_string(kill_after));
    std::filesystem::remove(checkpoint_);
    start(true);
    EXPECT_EQ(heading(page("GET")), "Welcome");
    for (size_t i = 0; i < kill_after; ++i) take(kWalk[i]);
    std::string before = screens();
    struct stat info;
    ASSERT_EQ(stat(checkpoint_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    kill_engine();

    start(false);
    EXPECT_NE(engine_->log().find("Checkpoint " + checkpoint_ + " restored: 5 screens, current "),
              std::string::npos)
        << engine_->log();
    EXPECT_NE(engine_->log().find("Background programs are not restored"), std::string::npos);
    EXPECT_EQ(screens(), before);
    if (kill_after == 2) {
      // A form filled in before the restart and posted after it is taken
      // against the screen it came from: the screen checks it.
      std::string checked = page("POST", "mode=static&address=300.1.2.3&Next=Next");
      EXPECT_EQ(heading(checked), "Network settings");
      EXPECT_NE(checked.find("The address &ldquo;300.1.2.3&rdquo; is not an IPv4 address"),
                std::string::npos)
          << checked;
    }
    // A reload shows the screen the walk stood on, with its answers.
    std::string shown = page("GET");
    EXPECT_EQ(heading(shown), kWalk[kill_after - 1].next_heading);
    if (kill_after == 2) {
      EXPECT_EQ(heading(page("POST", "Prev=Back")), "Target system");
      std::string system = page("GET");
      EXPECT_NE(system.find("<input name=\"hostname\" type=\"text\" value=\"gate-7\""),
                std::string::npos);
      EXPECT_NE(system.find(">Hello &lt;world&gt; &amp; &quot;all&quot;</textarea>"),
                std::string::npos);
      take(kWalk[1]);
    }
    for (size_t i = kill_after; i < kWalk.size(); ++i) take(kWalk[i]);
    EXPECT_EQ(answers(), expected_answers);
    EXPECT_EQ(screens(), expected_screens);
    EXPECT_EQ(page("GET"), expected_finish);
    engine_.reset();
  }
}

TEST_F(InstallerEngine, DamagedCheckpointIsSetAsideAndTheEngineStartsFresh) {
  start(true);
  page("GET");
  take(kWalk[0]);
  kill_engine();
  const std::string whole = read_file(checkpoint_);
  ASSERT_FALSE(whole.empty());

  struct damage {
    const char* name;
    std::string text;
    const char* reason;
  };
  std::string flipped = whole;
  flipped[whole.size() / 2] ^= 0x20;
  const std::vector<damage> cases = {
      {"truncated", whole.substr(0, whole.size() * 2 / 3), "incomplete"},
      {"corrupted", flipped, "check sum"},
      {"another version", "KDL engine checkpoint 7\n" + whole.substr(whole.find('\n') + 1),
       "version \"7\""},
  };
  for (const damage& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(checkpoint_, std::ios::binary | std::ios::trunc) << c.text;
    start(false);
    std::string log = engine_->log();
    EXPECT_NE(log.find("Checkpoint " + checkpoint_ + " refused: "), std::string::npos) << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_NE(log.find("Set aside as " + checkpoint_ + ".refused"), std::string::npos) << log;
    EXPECT_EQ(screens(), "(none)\n");
    EXPECT_EQ(engine_->exchange(
                  canonical_request("<variable>\n<get>\nsystem:hostname\n</get>\n</variable>\n")),
              "");
    engine_.reset();
  }
  EXPECT_EQ(read_file(checkpoint_ + ".refused"), cases[0].text);
  EXPECT_EQ(read_file(checkpoint_ + ".refused.1"), cases[1].text);
  EXPECT_EQ(read_file(checkpoint_ + ".refused.2"), cases[2].text);
}

// Answers for every field of the sample installer's forms.
const char kGoodAnswers[] =
    "#\n# Global Data\n#\n\n"
    "\"system:hostname\" = \"gate-7\"\n\"system:rootpw\" = \"s3cret&more\"\n"
    "\"system:ssh\" = \"on\"\n\"system:board\" = \"ppc\"\n"
    "\"system:timezone\" = \"Asia/Tokyo\"\n\"system:packages\" = \"busybox&tracing\"\n"
    "\"system:motd\" = escaped \"Hello \\\"all\\\"\\nbye\"\n"
    "\"network:mode\" = \"static\"\n\"network:address\" = \"10.0.0.5\"\n"
    "\"network:netmask\" = \"255.255.255.0\"\n\"network:gateway\" = \"10.0.0.1\"\n"
    "\"network:dns\" = \"10.0.0.2\"\n";

TEST_F(InstallerEngine, AnswerCheckFindsEachPlantedProblemAndChangesNothing) {
  start(true);
  page("GET");
  take(kWalk[0]);  // the walk stands on the system screen
  const std::string screens_before = screens();
  const std::string answers_before = answers();
  const std::string checkpoint_before = read_file(checkpoint_);
  const std::string file = dir_ + "/answers";
  const std::string client = std::string(CLIENT_BIN_DIR) + "/automate-client";
  auto check = [&](const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return run_client(client, {"automate-client", "--check", file}, engine_->socket_path());
  };

  client_result clean = check(kGoodAnswers);
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.out, "automate-client: 5 screens checked, 0 problems in " + file + "\n");

  std::string good = kGoodAnswers;
  auto without = [&good](const std::string& line) {
    std::string text = good;
    text.erase(text.find(line), line.size());
    return text;
  };
  struct planted {
    const char* name;
    std::string answers;
    std::string row;  // the report's row, blanks squeezed
  };
  const std::vector<planted> cases = {
      {"answer for no field", good + "\"system:hostnme\" = \"gate-8\"\n",
       "no field - system:hostnme no form shows it (value \"gate-8\")"},
      {"field posted empty", without("\"network:address\" = \"10.0.0.5\"\n"),
       "posted empty network.cgi network:address the text has no value"},
      {"value not among the options", good + "\"system:timezone\" = \"Mars/Base\"\n",
       "not a choice system.cgi system:timezone \"Mars/Base\" is not one of"},
      {"value not among the radio buttons", good + "\"network:mode\" = \"pppoe\"\n",
       "not a choice network.cgi network:mode \"pppoe\" is not one of \"dhcp\", \"static\""},
      {"value the file cannot hold", good + "\"system:hostname\" = \"a \"b\" c\"\n",
       "file cannot hold - system:hostname line 17: \"a \"b\" c\" is read as \"a \""},
  };
  for (const planted& c : cases) {
    SCOPED_TRACE(c.name);
    client_result r = check(c.answers);
    EXPECT_EQ(r.status, 1);
    std::string squeezed;
    for (char ch : r.out) {
      if (ch != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed += ch;
    }
    EXPECT_EQ(squeezed.rfind("PROBLEM SCREEN VARIABLE DETAIL\n", 0), 0u) << r.out;
    EXPECT_NE(squeezed.find("\n" + c.row), std::string::npos) << r.out;
  }

  std::filesystem::remove(file);
  client_result missing =
      run_client(client, {"automate-client", "--check", file}, engine_->socket_path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "automate-client: cannot open " + file + "\n");

  // Nothing in the engine changed: no job started, no answer taken, the
  // walk still on its screen.
  EXPECT_EQ(screens(), screens_before);
  EXPECT_EQ(answers(), answers_before);
  EXPECT_EQ(
      engine_->exchange(canonical_request("<variable>\n<get>\ninstall:job\n</get>\n</variable>\n")),
      "");
  EXPECT_EQ(read_file(checkpoint_), checkpoint_before);
  EXPECT_EQ(heading(page("GET")), "Target system");
}

// On a fresh engine a load followed by a save wrote a file of headers only
// (the save took only screens already shown), and the check of a file just
// saved from a walk called the install screen's own variables "no field".
TEST_F(InstallerEngine, SavedWalkChecksCleanAndSurvivesALoadAndASave) {
  // Every field answered (a field left empty is reported as posted empty).
  std::vector<step> walk = kWalk;
  walk[2].post =
      "mode=static&address=10.0.0.5&netmask=255.255.255.0&gateway=10.0.0.1&dns=10.0.0.2&Next=Next";
  start(true);
  page("GET");
  for (const step& s : walk) take(s);
  const std::string walked = answers();
  const std::string saved = dir_ + "/saved", again = dir_ + "/again";
  client_result r = client("var-client", {"--save", saved});
  ASSERT_EQ(r.status, 0) << r.err;

  client_result check = client("automate-client", {"--check", saved});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_TRUE(
      std::regex_search(check.out, std::regex("^SET BY A SCREEN, NOT CHECKED\n"
                                              "install:job +\"[0-9]+\"\n"
                                              "install:progress +\"100\"\n"
                                              "install:stage +\"Done\"\n"
                                              "automate-client: 5 screens checked, 0 problems in " +
                                              saved + "; 3 set by a screen, not checked\n$")))
      << check.out;
  engine_.reset();

  // Fresh engines that have shown no screen: load, save, and load again.
  for (const std::string* file : {&saved, &again}) {
    SCOPED_TRACE(*file);
    std::filesystem::remove(checkpoint_);
    start(true);
    r = client("var-client", {"--load", *file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(answers(), walked);
    if (file == &saved) {
      r = client("var-client", {"--save", again});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    engine_.reset();
  }

  // The saved answers replay to the finish, and the status says so first.
  std::filesystem::remove(checkpoint_);
  start(true);
  ASSERT_EQ(client("var-client", {"--load", again}).status, 0);
  ASSERT_EQ(client("automate-client", {"--go"}).status, 0);
  std::string status;
  wait_until([&] {
    status = client("automate-client", {"--status"}).out;
    return status.rfind("Result: finished\n", 0) == 0;
  });
  EXPECT_EQ(status,
            "Result: finished\nAutomation: Enabled\n Status: Stopped\n Stopped on Error: True\n"
            " Finished: True\n Current screen: finish.cgi\n\n");
  EXPECT_EQ(answers(), walked);
}

}  // namespace
