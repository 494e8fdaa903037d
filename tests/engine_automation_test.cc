// Unattended walks through the screens: the automation thread posting forms
// with the stored values, stopping on failures and at the finish screen.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_harness.h"
#include "gtest/gtest.h"
#include "test_files.h"

namespace {

std::string page_request(const char* method, const std::string& body = "") {
  return canonical_request(std::string("<html_access REQUEST=\"") + method +
                           "\">\n<args>\n</args>\n<env>\n</env>\n<post>" + body +
                           "</post>\n</html_access>\n");
}

std::string automate(const engine_process& engine, const char* tag) {
  return engine.exchange(canonical_request(std::string("<automate>\n") + tag + "\n</automate>\n"));
}

class Automation : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kdl-auto-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A form screen: GET prints `form`; POST appends its body and a line end
  // to dir/posts and prints nothing, or, while dir/fail exists, prints the
  // form again with an error and exits 1.
  std::string form_screen(const std::string& name, const std::string& form) {
    return screen(name, "#!/bin/sh\nif [ \"$REQUEST_METHOD\" = POST ]; then\n"
                        "  [ -e " + dir_ + "/fail ] && { printf 'Content-type: text/html\\n\\n"
                        "<p>error</p>" + form + "\\n'; exit 1; }\n"
                        "  head -c \"$CONTENT_LENGTH\" >>" + dir_ + "/posts; echo >>" + dir_ +
                        "/posts; exit 0\nfi\nprintf 'Content-type: text/html\\n\\n" + form +
                        "\\n'\n");
  }
  std::string screen(const std::string& name, const std::string& script) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << script;
    chmod(path.c_str(), 0755);
    return path;
  }
  std::string posts() const { return read_file(dir_ + "/posts"); }
  void set_screens(const engine_process& engine, const std::vector<std::string>& screens,
                   const std::string& finish) {
    std::string block = "<screen>\n<addend>\n";
    for (const auto& s : screens) block += s + "\n";
    block += "</addend>\n<setfinish>\n" + finish + "\n</setfinish>\n</screen>\n";
    engine.exchange(canonical_request(block));
  }
  // Polls the status (bounded) until it holds `text`.
  std::string wait_for_status(const engine_process& engine, const std::string& text) {
    std::string status;
    wait_until([&] {
      status = automate(engine, "<status/>");
      return status.find(text) != std::string::npos;
    });
    return status;
  }

  std::string dir_;
};

const char kFormA[] =
    "<form name=\"a\" method=\"post\"><input type=\"text\" name=\"name\" value=\"x\">"
    "<input type=\"checkbox\" name=\"agree\" checked><input type=\"checkbox\" name=\"spam\">"
    "<input type=\"submit\" name=\"Next\" value=\"Next\"></form>";
const char kFormB[] =
    "<form name=\"b\" method=\"post\"><select name=\"disk\"><option>sda</option>"
    "<option selected>sdb</option></select></form>";

TEST_F(Automation, WalksToTheFinishScreenWithLoadedAnswers) {
  std::string s1 = form_screen("s1", kFormA);
  std::string s2 = form_screen("s2", kFormB);
  std::string sx = screen("sx", "#!/bin/sh\nprintf 'Content-type: text/html\\n\\n<p>done</p>\\n'\n");
  std::ofstream(dir_ + "/answers") << "#\n# answers\n#\n\"a:name\" = \"Ada & Co=1+2%\"\n";
  engine_process engine;
  set_screens(engine, {s1, s2}, sx);
  engine.exchange(canonical_request("<variable>\n<load>\n" + dir_ + "/answers\n</load>\n</variable>\n"));
  EXPECT_EQ(automate(engine, "<go/>"), "");
  std::string status = wait_for_status(engine, " Finished: True\n");
  EXPECT_EQ(status, "Automation: Enabled\n Status: Stopped\n Stopped on Error: True\n"
                    " Finished: True\n Current screen: " + sx + "\n");
  // Values are posted so that the screen receives them as stored; the
  // unticked box is left out and the ticked one goes without its marker.
  EXPECT_EQ(posts(), "name=Ada %26 Co%3D1%2B2%25&agree=on&Next=Auto\ndisk=sdb&Next=Auto\n");
  EXPECT_EQ(engine.exchange(canonical_request("<variable>\n<get>\na:name\n</get>\n</variable>\n")),
            "Ada & Co=1+2%");
  EXPECT_EQ(automate(engine, "<last/>"), "Content-type: text/html\n\n<p>done</p>\n");
  // At the finish screen a browser gets the interactive page flow.
  EXPECT_EQ(engine.exchange(page_request("GET")), "Content-type: text/html\n\n<p>done</p>\n");
}

// Automation posted one value of a multiple select (both joined as one,
// encoded), nothing for a radio group whose checked button was not its
// first, and an option's text with its line end.
TEST_F(Automation, PostsEveryChoiceAsABrowserDoes) {
  std::string s1 = form_screen(
      "s1",
      "<form name=\"c\" method=\"post\"><select name=\"pkgs\" multiple><option value=\"a\">A"
      "<option value=\"b\" selected>B<option value=\"c\" selected>C</select>"
      "<input type=\"radio\" name=\"mode\" value=\"dhcp\">"
      "<input type=\"radio\" name=\"mode\" value=\"off\" checked>"
      "<select name=\"ver\"><option>alpha\n<option selected>beta\n</select></form>");
  std::string sx =
      screen("sx", "#!/bin/sh\nprintf 'Content-type: text/html\\n\\n<p>done</p>\\n'\n");
  engine_process engine;
  set_screens(engine, {s1}, sx);
  EXPECT_EQ(automate(engine, "<go/>"), "");
  wait_for_status(engine, " Finished: True\n");
  EXPECT_EQ(posts(), "pkgs=b&pkgs=c&mode=off&ver=beta&Next=Auto\n");
  EXPECT_EQ(engine.exchange(canonical_request("<variable>\n<get>\nc:pkgs\n</get>\n</variable>\n")),
            "b&c");
}

// The status said "Stopped on Error: True" beside "Finished: True" after a
// walk that went well, and the progress page counted the list screens only
// and named them by their files: the report now begins with one plain
// "Result:" line, and steps (the finish one of them) go by their titles.
TEST_F(Automation, FailingScreenStopsAndAPersonResumes) {
  std::string s1 = form_screen("s1", std::string("<h1>Your <i>name</i></h1>") + kFormA);
  std::string s2 = form_screen("s2", kFormB);
  std::string sx = screen("sx", "#!/bin/sh\nprintf 'Content-type: text/html\\n\\n<p>done</p>\\n'\n");
  std::ofstream(dir_ + "/fail") << "";
  engine_process engine;
  set_screens(engine, {s1, s2}, sx);
  EXPECT_EQ(automate(engine, "<report/>").rfind("Result: not started\nAutomation: Disabled\n", 0),
            0u);
  automate(engine, "<go/>");
  EXPECT_EQ(wait_for_status(engine, " Stopped on Error: True\n"),
            "Automation: Enabled\n Status: Stopped\n Stopped on Error: True\n"
            " Finished: False\n Current screen: " + s1 + "\n");
  EXPECT_EQ(automate(engine, "<report/>"),
            "Result: stopped at step 1 of 3, Your name (its screen program exited with status 1)\n"
            "Automation: Enabled\n Status: Stopped\n Stopped on Error: True\n"
            " Finished: False\n Current screen: " +
                s1 + "\n");
  // The browser sees the failed screen interactively.
  std::string page = engine.exchange(page_request("GET"));
  EXPECT_NE(page.find("<form name=\"a\""), std::string::npos) << page;
  // A successful post from the browser resumes automation with fresh dots.
  std::filesystem::remove(dir_ + "/fail");
  page = engine.exchange(page_request("POST", "name=Grace&agree=on"));
  EXPECT_NE(page.find("<title>Automated Install Progress</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("ALT=\"Installing.\""), std::string::npos) << page;
  // It names where the walk stands; the browser's post has done s1.
  EXPECT_TRUE(std::regex_search(
      page, std::regex("<p class=\"lead\" id=\"automation-position\">(Processing <b>" + s2 +
                       "</b>, step 2 of 3|Step 3 of 3, the finish: <b>" + sx + "</b>)\\.</p>")))
      << page;
  EXPECT_NE(page.find("<p class=\"note\" id=\"automation-done\">Done: Your name"),
            std::string::npos)
      << page;
  wait_for_status(engine, " Finished: True\n");
  EXPECT_EQ(posts(), "name=Grace&agree=on\ndisk=sdb&Next=Auto\n");
  EXPECT_EQ(automate(engine, "<report/>"),
            "Result: finished\nAutomation: Enabled\n Status: Stopped\n Stopped on Error: True\n"
            " Finished: True\n Current screen: " +
                sx + "\n");
}

TEST_F(Automation, BrowserSeesProgressWhileItRuns) {
  // A form-less screen that keeps automation asking again once a second.
  std::string wait = screen("wait", "#!/bin/sh\nprintf 'Content-type: text/html\\n\\n<p>copying</p>\\n'\n");
  engine_process engine;
  set_screens(engine, {wait}, wait + "-finish");
  automate(engine, "<start/>");
  // The first browser request starts the thread.
  std::string first = engine.exchange(page_request("GET"));
  EXPECT_NE(first.find("<title>Automated Install Progress</title>"), std::string::npos) << first;
  std::string later;
  wait_until([&] {
    later = engine.exchange(page_request("GET"));
    return later.find("copying") != std::string::npos;
  });
  EXPECT_EQ(later, "Content-type: text/html\n\n<p>copying</p>\n");
  EXPECT_EQ(automate(engine, "<report/>").rfind("Result: running step 1 of 2\n", 0), 0u);
  // Switching automation off ends the thread after its current step.
  automate(engine, "<stop/>");
  EXPECT_NE(wait_for_status(engine, " Status: Stopped\n").find("Automation: Disabled\n"),
            std::string::npos);
  EXPECT_EQ(
      automate(engine, "<report/>")
          .rfind("Result: stopped at step 1 of 2, " + wait + " (automation was switched off)\n", 0),
      0u);
}

// The automation thread held its lock through each screen run while status
// requests waited for it on the main thread, so a screen asking the engine
// for a variable during an automated walk hung the engine for good.
TEST_F(Automation, ScreensCallingClientsWhileStatusIsPolledDoNotHang) {
  engine_process engine;
  // Screens get a fixed environment: the socket is named in the script.
  const std::string var_client =
      "KDL_INSTALLER_SOCKET=" + engine.socket_path() + " " + VAR_CLIENT_BIN;
  std::vector<std::string> screens;
  for (int i = 1; i <= 4; ++i) {
    std::string name = "s" + std::to_string(i);
    // Every run asks the engine, and a GET shows a form automation posts.
    screens.push_back(screen(name, "#!/bin/sh\n" + var_client + " seen-" + name +
                                       " yes >/dev/null"
                                       " || exit 1\n[ \"$REQUEST_METHOD\" = POST ] && exit 0\n"
                                       "printf 'Content-type: text/html\\n\\n" +
                                       std::string(kFormB) + "\\n'\n"));
  }
  std::string sx = screen("sx", "#!/bin/sh\n" + var_client +
                                    " seen-sx yes >/dev/null || exit 1\n"
                                    "printf 'Content-type: text/html\\n\\n<p>done</p>\\n'\n");
  set_screens(engine, screens, sx);
  std::atomic<bool> walking{true};
  std::atomic<int> polls{0};
  std::thread poller([&] {
    while (walking) {
      std::string status = automate(engine, "<status/>");
      // One snapshot: never stopped on error before the finish screen.
      if (status.find(" Stopped on Error: True\n") != std::string::npos) {
        EXPECT_NE(status.find(" Finished: True\n"), std::string::npos) << status;
      }
      ++polls;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  EXPECT_EQ(automate(engine, "<go/>"), "");
  std::string status = wait_for_status(engine, " Finished: True\n");
  walking = false;
  poller.join();
  EXPECT_EQ(status,
            "Automation: Enabled\n Status: Stopped\n Stopped on Error: True\n"
            " Finished: True\n Current screen: " +
                sx + "\n");
  EXPECT_GT(polls.load(), 0);
  EXPECT_EQ(engine.exchange(canonical_request("<variable>\n<get>\nseen-s4\n</get>\n</variable>\n")),
            "yes");
}

TEST_F(Automation, QuitWhileAutomationRuns) {
  std::string wait = screen("wait", "#!/bin/sh\nprintf 'Content-type: text/html\\n\\n<p>copying</p>\\n'\n");
  engine_process engine;
  set_screens(engine, {wait}, wait + "-finish");
  automate(engine, "<go/>");
  wait_for_status(engine, " Status: Running\n");
  EXPECT_EQ(engine.quit(), 0);
  EXPECT_EQ(engine.log().find("Timeout."), std::string::npos);
}

// The automation thread's first step ran its page flow without the manager's
// lock, so it wrote the controller's return code while a person's page flow at
// the finish screen read it (a data race, reported by ThreadSanitizer).
TEST_F(Automation, FirstStepDoesNotRaceAPersonAtTheFinishScreen) {
  // Each run of the finish screen says it has started, then waits (bounded)
  // for the test to let it go on.
  const std::string started = dir_ + "/started", go_on = dir_ + "/go";
  std::string finish =
      screen("finish", "#!/bin/sh\ntouch " + started + "\ni=0\nwhile [ ! -e " + go_on +
                           " ] && [ $i -lt 6000 ]; do sleep 0.05; i=$((i+1)); done\n"
                           "printf 'Content-type: text/html\\n\\n<p>done</p>\\n'\n");
  engine_process engine;
  set_screens(engine, {}, finish);
  // A first page makes the finish screen the current one.
  std::ofstream(go_on).close();
  EXPECT_EQ(engine.exchange(page_request("GET")), "Content-type: text/html\n\n<p>done</p>\n");
  std::filesystem::remove(go_on);
  std::filesystem::remove(started);
  automate(engine, "<start/>");
  // A person's page flow holds the page lock while the thread starts, so the
  // thread's first step runs its flow after the person's has ended.
  std::string page;
  std::thread person([&] { page = engine.exchange(page_request("GET")); });
  wait_until([&] { return access(started.c_str(), F_OK) == 0; });
  EXPECT_EQ(automate(engine, "<go/>"), "");
  std::ofstream(go_on).close();
  person.join();
  EXPECT_EQ(page, "Content-type: text/html\n\n<p>done</p>\n");
  std::string status = wait_for_status(engine, " Status: Stopped\n");
  EXPECT_NE(status.find(" Finished: True\n"), std::string::npos) << status;
  EXPECT_EQ(engine.quit(), 0);
}

}  // namespace
