// Page requests that meet a page flow already holding the lock.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_harness.h"
#include "gtest/gtest.h"

namespace {

std::string page_request(const char* method, const std::string& body = "") {
  return canonical_request(std::string("<html_access REQUEST=\"") + method +
                           "\">\n<args>\n</args>\n<env>\n</env>\n<post>" + body +
                           "</post>\n</html_access>\n");
}

const char kCancelledPage[] =
    "Content-type: text/html\n\n<html>\n<head>\n<title>Please Wait</title>\n"
    "<meta http-equiv=\"refresh\" content=\"5\">\n</head>\n<body class=\"main\">\n"
    "<table border=1 width=400 align=center>\n<tr><td align=center><img "
    "src=\"images/scrolling_bar.gif\" width=\"400\" height=\"20\" ALT=\"Please "
    "Wait\"></td></tr></table></body>\n</html>\n";

class PageLock : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kdl-lock-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string screen(const std::string& name, const std::string& script) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << script;
    chmod(path.c_str(), 0755);
    return path;
  }

  // Waits (bounded) until the screen program has written its start mark.
  void wait_for_mark() {
    ASSERT_TRUE(wait_until([this] { return std::filesystem::exists(dir_ + "/started"); }))
        << "the screen did not start within " << kPatienceSeconds << " s";
  }

  std::string dir_;
};

TEST_F(PageLock, ThirdGiveUpInARowCancelsARunningGetScreen) {
  std::string slow = screen("slow", "#!/bin/sh\ntouch " + dir_ +
                                        "/started\nsleep 60\nprintf 'Content-type: text/html\\n\\n"
                                        "late\\n'\n");
  engine_process engine;
  engine.exchange(canonical_request("<screen>\n<addend>\n" + slow + "\n</addend>\n</screen>\n"));
  std::string first_reply;
  std::thread first([&] { first_reply = engine.exchange(page_request("GET")); });
  wait_for_mark();
  EXPECT_EQ(engine.exchange(page_request("GET")), please_wait(slow));
  EXPECT_EQ(engine.exchange(page_request("GET")), please_wait(slow));
  EXPECT_EQ(engine.exchange(page_request("GET")), please_wait(slow));
  first.join();
  EXPECT_EQ(first_reply, kCancelledPage);
  EXPECT_NE(engine.log().find(" -- Unable to get the lock... attempting to break the lock\n"),
            std::string::npos);
}

// True once process `pid` has ended: gone, or a zombie waiting for its new
// parent to collect it.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t close = text.rfind(')');
  return close != std::string::npos && text.compare(close, 4, ") Z ") == 0;
}

// Breaking the lock killed only the screen's own process: a program it had
// started without exec (here a background sleep) kept running, reparented.
TEST_F(PageLock, BrokenLockEndsTheScreensWholeProcessGroup) {
  std::string slow = screen("slow", "#!/bin/sh\nsleep 60 &\necho $! >" + dir_ + "/child\nmv " +
                                        dir_ + "/child " + dir_ + "/child.pid\ntouch " + dir_ +
                                        "/started\nsleep 60\nprintf 'Content-type: text/html\\n\\n"
                                        "late\\n'\n");
  engine_process engine;
  engine.exchange(canonical_request("<screen>\n<addend>\n" + slow + "\n</addend>\n</screen>\n"));
  std::string first_reply;
  std::thread first([&] { first_reply = engine.exchange(page_request("GET")); });
  wait_for_mark();
  std::ifstream pid_file(dir_ + "/child.pid");
  pid_t child = 0;
  pid_file >> child;
  ASSERT_GT(child, 0);
  ASSERT_FALSE(process_ended(child));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(engine.exchange(page_request("GET")), please_wait(slow));
  first.join();
  EXPECT_EQ(first_reply, kCancelledPage);
  EXPECT_TRUE(wait_until([child] { return process_ended(child); }))
      << "the screen's child " << child << " still runs after " << kPatienceSeconds << " s";
  // The screen itself was collected: the engine has no child left.
  std::ifstream children("/proc/" + std::to_string(engine.pid()) + "/task/" +
                         std::to_string(engine.pid()) + "/children");
  std::string left;
  std::getline(children, left);
  EXPECT_EQ(left, "");
}

TEST_F(PageLock, RunningPostScreenIsNeverCancelled) {
  // The screen runs until the test lets it end (bounded for a test that
  // hangs), however long the three give-ups take.
  std::string slow = screen("slow", "#!/bin/sh\ntouch " + dir_ +
                                        "/started\nhead -c \"$CONTENT_LENGTH\" >/dev/null\n"
                                        "i=0\nwhile [ ! -e " +
                                        dir_ +
                                        "/go ] && [ $i -lt 6000 ]; do "
                                        "sleep 0.05; i=$((i+1)); done\nexit 0\n");
  std::string done =
      screen("done", "#!/bin/sh\nprintf 'Content-type: text/html\\n\\n<p>done</p>\\n'\n");
  engine_process engine;
  engine.exchange(
      canonical_request("<screen>\n<addend>\n" + slow + "\n" + done + "\n</addend>\n</screen>\n"));
  std::string first_reply;
  // Keyless form field names: the store knows ":x" once it is set.
  engine.exchange(canonical_request("<variable>\n<put>\n:x=1\n</put>\n</variable>\n"));
  std::thread first([&] { first_reply = engine.exchange(page_request("POST", "x=2")); });
  wait_for_mark();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(engine.exchange(page_request("GET")), please_wait(slow));
  std::ofstream(dir_ + "/go").close();
  first.join();
  EXPECT_EQ(first_reply, "Content-type: text/html\n\n<p>done</p>\n");
  EXPECT_NE(engine.log().find(" -- Not running CGI, unable to break lock!\n"), std::string::npos);
}

}  // namespace
