// Browser-shaped page requests through a real engine: screens run as CGI
// programs, forms parsed, filled from the variable store and written back.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine_harness.h"
#include "gtest/gtest.h"
#include "process_threads.h"
#include "sanitizers.h"
#include "unique_fd.h"

namespace {

// A page request as the web gateway writes it.
std::string page_request(const char* method, const std::string& body = "") {
  return canonical_request(std::string("<html_access REQUEST=\"") + method +
                           "\">\n<args>\n</args>\n<env>\n</env>\n<post>" + body +
                           "</post>\n</html_access>\n");
}

// A form screen: shows a form on GET, accepts any POST silently.
const char kFormScreen[] =
    "#!/bin/sh\n"
    "if [ \"$REQUEST_METHOD\" = POST ]; then head -c \"$CONTENT_LENGTH\" >/dev/null; exit 0; fi\n"
    "printf 'Content-type: text/html\\n\\n<html><body><form name=\"f\" method=\"post\">\\n"
    "<input type=\"text\" name=\"user\" value=\"x\">\\n"
    "<input type=\"submit\" name=\"Next\" value=\"Next\">\\n</form></body></html>\\n'\n";

// The form screen's page as the engine writes it back, with `user` shown.
std::string form_page(const std::string& user) {
  return "Content-type: text/html\n\n<html><body><form name=\"f\" method=\"post\">\n"
         "<input name=\"user\" type=\"text\" value=\"" +
         user +
         "\" />\n<input name=\"Next\" type=\"submit\" value=\"Next\" />\n</form></body></html>\n";
}

std::string text_screen(const std::string& text) {
  return "#!/bin/sh\n[ \"$REQUEST_METHOD\" = POST ] && exit 0\n"
         "printf 'Content-type: text/html\\n\\n<p>" + text + "</p>\\n'\n";
}

const char kSilentScreen[] = "#!/bin/sh\nexit 0\n";

// A screen whose form has only the two navigation buttons; posts are
// accepted silently.
const char kButtonsScreen[] =
    "#!/bin/sh\n"
    "if [ \"$REQUEST_METHOD\" = POST ]; then head -c \"$CONTENT_LENGTH\" >/dev/null; exit 0; fi\n"
    "printf 'Content-type: text/html\\n\\n<form name=\"nav\" >"
    "<input type=\"submit\" name=\"Prev\" value=\"Back\">"
    "<input type=\"submit\" name=\"Next\" value=\"Next\"></form>\\n'\n";

class PageFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kdl-flow-XXXXXX";
    dir_ = mkdtemp(pattern);
    std::filesystem::create_directories(dir_ + "/work");
    std::filesystem::create_directories(dir_ + "/webpages");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string screen(const std::string& name, const std::string& script) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << script;
    chmod(path.c_str(), 0755);
    return path;
  }

  // Starts an engine working in dir/work, so that the bad-post page is
  // dir/webpages/badpost.html, with `screens` as its screen list.
  std::unique_ptr<engine_process> start(const std::vector<std::string>& screens,
                                        const std::string& finish = "",
                                        const std::vector<std::string>& options = {}) {
    auto engine = std::make_unique<engine_process>(options, dir_ + "/work");
    std::string block = "<screen>\n<addend>\n";
    for (const auto& s : screens) block += s + "\n";
    block += "</addend>\n";
    if (!finish.empty()) block += "<setfinish>\n" + finish + "\n</setfinish>\n";
    EXPECT_EQ(engine->exchange(canonical_request(block + "</screen>\n")), "");
    return engine;
  }

  std::string status(const engine_process& engine) {
    return engine.exchange(canonical_request("<screen>\n<status/>\n</screen>\n"));
  }
  std::string get(const engine_process& engine, const std::string& name) {
    return engine.exchange(canonical_request("<variable>\n<get>\n" + name + "\n</get>\n</variable>\n"));
  }

  std::string dir_;
};

TEST_F(PageFlow, GetShowsTheCurrentScreenFilledFromTheStore) {
  std::string s1 = screen("s1", kFormScreen);
  auto engine = start({s1});
  EXPECT_EQ(engine->exchange(page_request("GET")), form_page("x"));
  EXPECT_EQ(get(*engine, "f:user"), "x");
  engine->exchange(canonical_request("<variable>\n<put>\nf:user=Ada & <Bob>\n</put>\n</variable>\n"));
  EXPECT_EQ(engine->exchange(page_request("GET")), form_page("Ada &amp; &lt;Bob&gt;"));
  EXPECT_EQ(status(*engine), "* " + s1 + " (f)\n(none)\n");
}

TEST_F(PageFlow, PostStoresAndMovesOnSkippingEmptyScreens) {
  std::string s1 = screen("s1", kFormScreen);
  std::string s2 = screen("s2", kSilentScreen);
  std::string s3 = screen("s3", text_screen("three"));
  auto engine = start({s1, s2, s3});
  EXPECT_EQ(engine->exchange(page_request("GET")), form_page("x"));
  EXPECT_EQ(engine->exchange(page_request("POST", "user=Grace+H&Next=Next")),
            "Content-type: text/html\n\n<p>three</p>\n");
  EXPECT_EQ(get(*engine, "f:user"), "Grace H");
  EXPECT_EQ(status(*engine), s1 + " (f)\n" + s2 + " ()\n* " + s3 + " ()\n(none)\n");
}

TEST_F(PageFlow, PrevGoesBackToTheLastScreenThatShowsSomething) {
  std::string s1 = screen("s1", kFormScreen);
  std::string s2 = screen("s2", kSilentScreen);
  std::string s3 = screen("s3", kButtonsScreen);
  auto engine = start({s1, s2, s3});
  engine->exchange(page_request("GET"));
  EXPECT_NE(engine->exchange(page_request("POST", "user=Ada&Next=Next")).find("name=\"Prev\""),
            std::string::npos);
  EXPECT_EQ(engine->exchange(page_request("POST", "Prev=Back")), form_page("Ada"));
  EXPECT_EQ(status(*engine), "* " + s1 + " (f)\n" + s2 + " ()\n" + s3 + " (nav)\n(none)\n");
}

// A screen that prints a page on POST (a validation message) keeps the
// cursor, even with the previous-page button.
TEST_F(PageFlow, PostThatPrintsAPageStays) {
  std::string s1 = screen("s1", kFormScreen);
  std::string s2 = screen("s2",
                          "#!/bin/sh\nhead -c \"${CONTENT_LENGTH:-0}\" >/dev/null\n"
                          "printf 'Content-type: text/html\\n\\n<form name=\"nav\" >"
                          "<input type=\"submit\" name=\"Prev\" value=\"Back\"></form>"
                          "<p>'$REQUEST_METHOD'</p>\\n'\n");
  auto engine = start({s1, s2});
  engine->exchange(page_request("GET"));
  engine->exchange(page_request("POST", "user=Ada"));
  EXPECT_EQ(engine->exchange(page_request("POST", "Prev=Back")),
            "Content-type: text/html\n\n<form name=\"nav\"><input name=\"Prev\" type=\"submit\" "
            "value=\"Back\" /></form><p>POST</p>\n");
  EXPECT_EQ(status(*engine), s1 + " (f)\n* " + s2 + " (nav)\n(none)\n");
}

TEST_F(PageFlow, NavigationFailures) {
  std::string s1 = screen("s1", kFormScreen);
  std::string empty = screen("empty", kSilentScreen);
  {
    auto engine = start({s1});
    engine->exchange(page_request("GET"));
    EXPECT_EQ(engine->exchange(page_request("POST", "user=a")),
              "Content-type: text/plain\n\nNavigation failure -- no more screens!");
  }
  {
    auto engine = start({empty, s1});
    EXPECT_EQ(engine->exchange(page_request("POST", "Prev=Back")),
              "Content-type: text/plain\n\nNavigation failure -- Stuck in a screen loop!");
  }
  {
    // The exit screen follows itself: an empty one is a loop too.
    auto engine = start({empty}, empty);
    EXPECT_EQ(engine->exchange(page_request("GET")),
              "Content-type: text/plain\n\nNavigation failure -- Stuck in a screen loop!");
  }
}

TEST_F(PageFlow, BadPostShowsTheBadPostPageOrTheScreenAgain) {
  std::string s1 = screen("s1", kFormScreen);
  auto engine = start({s1});
  engine->exchange(page_request("GET"));
  // Without the page the user sees the current screen again.
  EXPECT_EQ(engine->exchange(page_request("POST", "stranger=1")), form_page("x"));
  std::ofstream(dir_ + "/webpages/badpost.html")
      << "Content-type: text/html\n\n<p>Please use the buttons of the page.</p>\n";
  EXPECT_EQ(engine->exchange(page_request("POST", "stranger=1")),
            "Content-type: text/html\n\n<p>Please use the buttons of the page.</p>\n");
  EXPECT_NE(engine->log().find(" -- bad post 'stranger=1'\n"), std::string::npos);
}

// The bad-post line used to write the whole posted body, passwords included,
// into the log.
TEST_F(PageFlow, BadPostLogMasksPasswords) {
  std::string s1 = screen("s1",
                          "#!/bin/sh\nprintf 'Content-type: text/html\\n\\n<form name=\"login\" >"
                          "<input type=\"password\" name=\"pw\"></form>\\n'\n");
  auto engine = start({s1});
  engine->exchange(page_request("GET"));
  engine->exchange(page_request("POST", "pw=hunter2&stranger=1"));
  std::string log = engine->log();
  EXPECT_NE(log.find(" -- bad post 'pw=********&stranger=1'\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

// A page the parser could not read went out cut before its form, with no
// form at all; the log line did not say which screen printed it.
TEST_F(PageFlow, UnreadablePageGoesOutWholeAndUnfilled) {
  const std::string page =
      "Content-type: text/html\n\n<html><body><p>Before</p>\n<form name=\"f\">\n"
      "<input type=\"text\" name=\"user\" value=\"x\">\n"
      "<select name=\"s\"><option>a</option>stray text</select>\n</form><p>After</p>\n";
  std::string s1 = screen("s1", "#!/bin/sh\ncat <<'EOF'\n" + page + "EOF\n");
  auto engine = start({s1});
  engine->exchange(canonical_request("<variable>\n<put>\nf:user=filled\n</put>\n</variable>\n"));
  EXPECT_EQ(engine->exchange(page_request("GET")), page);
  std::string log = engine->log();
  const std::string line = " -- HTML Parse: syntax error in line 6 of screen " + s1 + ": \"s\"\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find("HTML Parse"), log.rfind("HTML Parse")) << "one line only";
}

// A post against a stale page stored the fields before the first unknown one
// and then showed the bad-post page, which says nothing was changed.
TEST_F(PageFlow, RejectedPostChangesNothing) {
  std::string s1 = screen("s1", kFormScreen);
  auto engine = start({s1});
  engine->exchange(page_request("GET"));
  std::ofstream(dir_ + "/webpages/badpost.html")
      << "Content-type: text/html\n\n<p>Nothing was changed.</p>\n";
  EXPECT_EQ(engine->exchange(page_request("POST", "user=6.6.6.6&address=6.6.6.6&Next=Next")),
            "Content-type: text/html\n\n<p>Nothing was changed.</p>\n");
  EXPECT_EQ(get(*engine, "f:user"), "x");
}

// Posted values lost their bytes above 127, tabs and line breaks, and a
// multiple select kept only its last choice.
TEST_F(PageFlow, PostedValuesComeBackWhole) {
  const std::string form =
      "<form name=\"p\" method=\"post\"><input type=\"text\" name=\"user\" value=\"\">"
      "<select name=\"pkgs\" multiple><option value=\"a\">A</option><option value=\"b\">B"
      "</option><option value=\"c\">C</option></select><select name=\"ver\"><option>alpha\n"
      "<option>beta\n</select><textarea name=\"notes\"></textarea></form>";
  // GET and POST both print the form, so the post's values are shown.
  std::string s1 = screen("s1",
                          "#!/bin/sh\nhead -c \"${CONTENT_LENGTH:-0}\" >/dev/null\n"
                          "printf 'Content-type: text/html\\n\\n%s\\n' '" +
                              form + "'\n");
  auto engine = start({s1});
  engine->exchange(page_request("GET"));
  std::string reply = engine->exchange(page_request(
      "POST", "user=J%C3%B6rg%09M%C3%BCller&pkgs=b&pkgs=c&ver=beta&notes=one%0D%0Atwo"));
  EXPECT_EQ(reply,
            "Content-type: text/html\n\n<form name=\"p\" method=\"post\"><input name=\"user\" "
            "type=\"text\" value=\"J\xc3\xb6rg\tM\xc3\xbcller\" /><select name=\"pkgs\" multiple>"
            "<option value=\"a\">A</option><option value=\"b\" selected>B</option><option "
            "value=\"c\" selected>C</option></select><select name=\"ver\"><option>alpha\n"
            "</option><option selected>beta\n</option></select><textarea name=\"notes\">one\ntwo"
            "</textarea></form>\n");
  EXPECT_EQ(get(*engine, "p:pkgs"), "b&c");
  EXPECT_EQ(get(*engine, "p:notes"), "one\ntwo");
}

// A stale post from an earlier screen was read against the current form,
// which has no password field, so its password went into the log in clear.
TEST_F(PageFlow, BadPostLogMasksPasswordsOfEarlierForms) {
  std::string login = screen(
      "login",
      "#!/bin/sh\n"
      "if [ \"$REQUEST_METHOD\" = POST ]; then head -c \"$CONTENT_LENGTH\" >/dev/null; exit 0; fi\n"
      "printf 'Content-type: text/html\\n\\n<form name=\"login\" method=\"post\">"
      "<input type=\"password\" name=\"pw\">"
      "<input type=\"submit\" name=\"Next\" value=\"Next\"></form>\\n'\n");
  auto engine = start({login, screen("s2", kFormScreen)});
  engine->exchange(page_request("GET"));
  ASSERT_EQ(engine->exchange(page_request("POST", "pw=hunter2&Next=Next")), form_page("x"));
  struct Case {
    std::string post;
    std::string logged;
  };
  const Case cases[] = {
      {"pw=hunter3&Next=Next", "pw=********&Next=Next"},
      {"user=a&p%77=hunter4", "user=a&p%77=********"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.post);
    engine->exchange(page_request("POST", c.post));
    EXPECT_NE(engine->log().find(" -- bad post '" + c.logged + "'\n"), std::string::npos)
        << engine->log();
  }
  EXPECT_EQ(engine->log().find("hunter"), std::string::npos);
}

// A page with one line of 16 MiB (a large inline image) comes back whole,
// inside the form and in the text around it; the scanner used to need
// about a minute for it (its speed is measured in the page benchmarks).
// ThreadSanitizer makes the engine's scan many times slower, so there the
// line is a quarter as long.
TEST_F(PageFlow, PageWithOneLineOf16MiB) {
  const std::string image((kThreadSanitizer ? 4 : 16) << 20, 'A');
  std::ofstream(dir_ + "/long.html")
      << "Content-type: text/html\n\n<p><img src=\"data:image/png;base64," << image
      << "\"></p>\n<form name=\"f\" method=\"post\">\n<img src=\"data:image/png;base64," << image
      << "\">\n<input type=\"text\" name=\"user\" value=\"x\">\n</form>\n";
  auto engine = start({screen("long", "#!/bin/sh\nexec cat " + dir_ + "/long.html\n")});
  const std::string page = engine->exchange(page_request("GET"));
  std::string shown = page;
  for (size_t at; (at = shown.find(image)) != std::string::npos;)
    shown.replace(at, image.size(), "I");
  EXPECT_EQ(shown,
            "Content-type: text/html\n\n<p><img src=\"data:image/png;base64,I\"></p>\n"
            "<form name=\"f\" method=\"post\">\n<img src=\"data:image/png;base64,I\">\n"
            "<input name=\"user\" type=\"text\" value=\"x\" />\n</form>\n");
}

// A page asked for as soon as the previous one had come found that page's
// worker still ending its connection, and a thread was started for it.
TEST_F(PageFlow, PagesInARowAreServedByOneWorkerThread) {
  auto engine = start({screen("form", kFormScreen)}, "", {"-m", "0x40"});
  for (int i = 0; i < 100; ++i) ASSERT_EQ(engine->exchange(page_request("GET")), form_page("x"));
  const std::string log = engine->log();
  int started = 0;
  for (size_t at = 0; (at = log.find("Created thread", at)) != std::string::npos; ++at) ++started;
  EXPECT_EQ(started, 1);
}

// A flood of page requests started a thread for every one of them, until a
// thread could not start, and that failure stopped the engine.
TEST_F(PageFlow, PageFloodIsAnsweredByABoundedNumberOfThreads) {
  // Shows its form on GET; holds a post until the test creates "release"
  // (beside the engine's working directory).
  std::string held =
      screen("held",
             "#!/bin/sh\nif [ \"$REQUEST_METHOD\" = POST ]; then\n"
             "  head -c \"$CONTENT_LENGTH\" >/dev/null; : > ../started\n"
             "  while [ ! -e ../release ]; do sleep 0.05; done\n"
             "  printf 'Content-type: text/html\\n\\n<p>posted</p>\\n'; exit 0\nfi\n"
             "printf 'Content-type: text/html\\n\\n<html><body><form name=\"f\" method=\"post\">\\n"
             "<input type=\"text\" name=\"user\" value=\"x\">\\n"
             "<input type=\"submit\" name=\"Next\" value=\"Next\">\\n</form></body></html>\\n'\n");
  auto engine = start({held});
  ASSERT_EQ(engine->exchange(page_request("GET")), form_page("x"));
  // The main thread, the first page worker and any thread the build's
  // sanitizer starts with the first thread of the engine.
  const int threads_with_one_worker = process_threads(engine->pid());
  // A post runs under the page-flow lock until released, and cannot be
  // cancelled: every page of the flood finds the flow busy.
  auto posted = std::async(std::launch::async,
                           [&] { return engine->exchange(page_request("POST", "user=a")); });
  for (int i = 0; i < 6000 && !std::filesystem::exists(dir_ + "/started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(dir_ + "/started")) << "the post did not start in a minute";

  std::atomic<bool> flooding{true};
  std::atomic<int> most_threads{0};
  std::thread watcher([&] {
    while (flooding) {
      int threads = process_threads(engine->pid());
      if (threads > most_threads) most_threads = threads;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<unique_fd> clients;
  for (int i = 0; i < 300; ++i) {
    unique_fd fd(connect_unix(engine->socket_path()));
    ASSERT_TRUE(fd) << "connection " << i << ": " << strerror(errno);
    ASSERT_TRUE(write_all(fd.get(), page_request("GET")));
    clients.push_back(std::move(fd));
  }
  int answered = 0;
  for (const unique_fd& fd : clients) {
    bool timed_out = false;
    std::string reply = read_until_eof(fd.get(), 120, &timed_out);
    EXPECT_FALSE(timed_out);
    if (reply == please_wait(held)) ++answered;
  }
  flooding = false;
  watcher.join();
  EXPECT_EQ(answered, 300);
  // Four page workers at most.
  EXPECT_LE(most_threads, threads_with_one_worker + 3);

  std::ofstream(dir_ + "/release").close();
  EXPECT_EQ(posted.get(), "Content-type: text/html\n\n<p>posted</p>\n");
  EXPECT_EQ(engine->exchange(page_request("GET")), form_page("a"));
  EXPECT_EQ(engine->quit(), 0);
  EXPECT_EQ(engine->log().find("Timeout."), std::string::npos);
}

TEST_F(PageFlow, ProgramThatDoesNotExist) {
  auto engine = start({dir_ + "/missing"});
  EXPECT_EQ(engine->exchange(page_request("GET")),
            "Content-type: text/plain\n\nInternal install engine failure -- unable to exec " +
                dir_ + "/missing.\n");
}

}  // namespace
