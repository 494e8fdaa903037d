/*
 * Checks html_access_data through its public calls: the defaults a new record takes from PATH,
 * INSTALL_LANG and PROGRAMFILES, exact method matching, body concatenation (including appending
 * the body or its tail to itself), order and duplicates in both vectors, deep copying, replacing
 * argument 0, the trace lines each call writes, and the process exit when memory runs out.
 * ScopedEnv changes the process environment and restores it when it goes out of scope, so each
 * case sees only the variables it set. Entries reads a vector back as strings and also checks that
 * its null terminator stands at the count.
 */
#include "html_access_data.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sanitizers.h"
#include "text_lines.h"
#include "trace.h"
#include "trace_capture_test_util.h"
#include "unique_fd.h"

namespace {

// Sets or unsets one environment variable for the life of the object and
// puts the old state back afterwards.
class ScopedEnv {
 public:
  // The old value is copied into a std::string before setenv or unsetenv runs, because either call
  // may invalidate the pointer getenv returned. A nullopt `value` removes the variable; an empty
  // string sets it to empty, which the record treats differently.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // An unset variable stays unset afterwards rather than becoming empty, so later cases that test
  // "unset" are not disturbed.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The entries of a null-terminated vector, checking that the null stands
// exactly at `count`.
std::vector<std::string> Entries(char* const* vector, int count) {
  std::vector<std::string> entries;
  // Stops at an early null instead of reading past it; the EXPECT already records the failure, and
  // the shorter result also fails the caller's comparison.
  for (int i = 0; i < count; ++i) {
    EXPECT_NE(vector[i], nullptr) << "entry " << i;
    if (vector[i] == nullptr) return entries;
    entries.emplace_back(vector[i]);
  }
  // Checks the terminator position: with count 3 the array must hold three non-null entries and a
  // null at index 3.
  EXPECT_EQ(vector[count], nullptr);
  return entries;
}

TEST(HtmlAccessDataTest, FreshRecordTakesDefaultsFromEngineEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> path, install_lang, programfiles;
    std::vector<std::string> env;
  };
  // The cases separate unset from empty: an unset PATH or INSTALL_LANG gets a default, an empty
  // one is passed on empty, and PROGRAMFILES appears whenever it is set, even to "".
  const Case cases[] = {
      {"nothing set",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"PATH=/bin:/usr/bin", "LANG=C", "INSTALL_LANG=C"}},
      {"PATH set but empty", "", std::nullopt, std::nullopt, {"PATH=", "LANG=C", "INSTALL_LANG=C"}},
      {"all set",
       "/opt/kdl/bin:/bin",
       "de_DE",
       "/opt/programs",
       {"PATH=/opt/kdl/bin:/bin", "LANG=C", "INSTALL_LANG=de_DE", "PROGRAMFILES=/opt/programs"}},
      {"PROGRAMFILES set but empty",
       "/bin",
       "C",
       "",
       {"PATH=/bin", "LANG=C", "INSTALL_LANG=C", "PROGRAMFILES="}},
      {"INSTALL_LANG set but empty",
       std::nullopt,
       "",
       std::nullopt,
       {"PATH=/bin:/usr/bin", "LANG=C", "INSTALL_LANG="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The guards are declared inside the loop, so each case's environment is restored before the
    // next case sets its own.
    ScopedEnv path("PATH", c.path);
    ScopedEnv install_lang("INSTALL_LANG", c.install_lang);
    ScopedEnv programfiles("PROGRAMFILES", c.programfiles);

    html_access_data record;

    EXPECT_EQ(record.getArgc(), 1);
    EXPECT_EQ(Entries(record.getArgv(), record.getArgc()), std::vector<std::string>{"arg0"});
    EXPECT_EQ(record.getEnvc(), static_cast<int>(c.env.size()));
    EXPECT_EQ(Entries(record.getEnvp(), record.getEnvc()), c.env);
    EXPECT_STREQ(record.getPost(), "");
    EXPECT_EQ(record.getRequestT(), html_access_data::UNKNOWN_METHOD);
    EXPECT_EQ(record.getRequest(), nullptr);
  }
}

TEST(HtmlAccessDataTest, SetRequestAcceptsOnlyExactGetAndPost) {
  struct Case {
    html_access_data::requestType before;
    const char* text;
    html_access_data::requestType after;
    const char* name;  // getRequest() afterwards; null for UNKNOWN_METHOD
  };
  // Matching is exact: lower-case text, other methods, "" and a trailing space all leave the
  // previous method in place, which is why each case starts from a chosen `before`.
  const Case cases[] = {
      {html_access_data::UNKNOWN_METHOD, "GET", html_access_data::GET, "GET"},
      {html_access_data::UNKNOWN_METHOD, "POST", html_access_data::POST, "POST"},
      {html_access_data::GET, "POST", html_access_data::POST, "POST"},
      {html_access_data::POST, "GET", html_access_data::GET, "GET"},
      {html_access_data::UNKNOWN_METHOD, "get", html_access_data::UNKNOWN_METHOD, nullptr},
      {html_access_data::GET, "post", html_access_data::GET, "GET"},
      {html_access_data::POST, "PUT", html_access_data::POST, "POST"},
      {html_access_data::GET, "HEAD", html_access_data::GET, "GET"},
      {html_access_data::POST, "", html_access_data::POST, "POST"},
      {html_access_data::GET, "POST ", html_access_data::GET, "GET"},
  };
  for (const auto& c : cases) {
    // The method is shown as its enum number (0, 1 or 2) in the failure label.
    SCOPED_TRACE(std::string("\"") + c.text + "\" from " + std::to_string(c.before));
    html_access_data record;
    record.setRequestT(c.before);
    record.setRequest(c.text);
    EXPECT_EQ(record.getRequestT(), c.after);
    if (c.name == nullptr) {
      EXPECT_EQ(record.getRequest(), nullptr);
    } else {
      EXPECT_STREQ(record.getRequest(), c.name);
    }
  }
}

TEST(HtmlAccessDataTest, AddPostConcatenatesWithoutSeparator) {
  struct Case {
    std::vector<std::string> pieces;
    std::string body;
  };
  // Empty pieces add nothing, and a record that never received a piece still returns "" rather
  // than null.
  const Case cases[] = {
      {{"a=1"}, "a=1"},
      {{"a=1", "&b=2"}, "a=1&b=2"},
      {{"", "x", "", "y z\n"}, "xy z\n"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    html_access_data record;
    for (const auto& piece : c.pieces) record.addPost(piece.c_str());
    EXPECT_STREQ(record.getPost(), c.body.c_str());
  }
}

TEST(HtmlAccessDataTest, AddPostOfItsOwnBodyDoublesIt) {
  html_access_data record;
  record.addPost("Next=Go&");
  // Each pass appends the body to itself, passing a pointer into the body being grown: 8 bytes
  // become 16, 32 and so on, 8 * 2^6 = 512 bytes after six passes.
  for (int i = 0; i < 6; ++i) record.addPost(record.getPost());
  std::string expected;
  for (int i = 0; i < 64; ++i) expected += "Next=Go&";
  EXPECT_EQ(record.getPost(), expected);

  // Points at the last three bytes of the body ("Go&"), so the appended text lies in the body
  // itself but not at its start.
  record.addPost(record.getPost() + strlen(record.getPost()) - 3);  // its own tail
  EXPECT_EQ(record.getPost(), expected + "Go&");
}

TEST(HtmlAccessDataTest, AddersKeepOrderDuplicatesAndNullTerminator) {
  html_access_data record;
  const int fresh_envc = record.getEnvc();
  std::vector<std::string> args = {"arg0"};
  std::vector<std::string> env = Entries(record.getEnvp(), record.getEnvc());
  // Two hundred appends force the argument array to grow many times; the whole vector and its
  // terminator are checked after every one.
  for (int i = 0; i < 200; ++i) {
    std::string arg = "argument " + std::to_string(i);
    record.addArg(arg.c_str());
    args.push_back(arg);
    ASSERT_EQ(Entries(record.getArgv(), record.getArgc()), args);
  }
  // Neither the NAME=value form nor uniqueness is checked.
  for (const char* entry : {"LANG=de", "no equals sign", "", "LANG=de"}) {
    // The first and last entries are equal and both kept; "" and a text without '=' are accepted
    // as they stand.
    record.addEnv(entry);
    env.push_back(entry);
    ASSERT_EQ(Entries(record.getEnvp(), record.getEnvc()), env);
  }
  // One default argument plus 200 added ones.
  EXPECT_EQ(record.getArgc(), 201);
  EXPECT_EQ(record.getEnvc(), fresh_envc + 4);
}

TEST(HtmlAccessDataTest, CopyIsDeepAndDoesNotRepeatDefaults) {
  auto source = std::make_unique<html_access_data>();
  source->addArg("x");
  source->addEnv("CONTENT_TYPE=application/x-www-form-urlencoded");
  source->addPost("name=");
  source->addPost("value");
  source->setRequest("POST");
  const std::vector<std::string> args = Entries(source->getArgv(), source->getArgc());
  const std::vector<std::string> env = Entries(source->getEnvp(), source->getEnvc());
  ASSERT_EQ(args, (std::vector<std::string>{"arg0", "x"}));

  // The source holds a default argument, its default environment and one more of each, so an equal
  // result shows the copy did not start from fresh defaults.
  html_access_data copy(*source);

  EXPECT_EQ(Entries(copy.getArgv(), copy.getArgc()), args);
  EXPECT_EQ(Entries(copy.getEnvp(), copy.getEnvc()), env);
  EXPECT_STREQ(copy.getPost(), "name=value");
  EXPECT_EQ(copy.getRequestT(), html_access_data::POST);
  // Different array and body addresses show new memory; the loops below show each string was
  // copied as well.
  EXPECT_NE(copy.getArgv(), source->getArgv());
  EXPECT_NE(copy.getEnvp(), source->getEnvp());
  EXPECT_NE(copy.getPost(), source->getPost());
  for (int i = 0; i < copy.getArgc(); ++i) EXPECT_NE(copy.getArgv()[i], source->getArgv()[i]);
  for (int i = 0; i < copy.getEnvc(); ++i) EXPECT_NE(copy.getEnvp()[i], source->getEnvp()[i]);

  // Changes to either side stay on that side, and the copy outlives its source.
  copy.setArg0("/screens/welcome.cgi");
  copy.addArg("y");
  // The source is destroyed before the copy is read, so any memory the two shared would now be
  // freed.
  source.reset();
  EXPECT_EQ(Entries(copy.getArgv(), copy.getArgc()),
            (std::vector<std::string>{"/screens/welcome.cgi", "x", "y"}));
  EXPECT_EQ(Entries(copy.getEnvp(), copy.getEnvc()), env);
  EXPECT_STREQ(copy.getPost(), "name=value");
}

TEST(HtmlAccessDataTest, CopyKeepsEveryMethod) {
  for (auto method :
       {html_access_data::UNKNOWN_METHOD, html_access_data::GET, html_access_data::POST}) {
    SCOPED_TRACE(method);
    html_access_data source;
    source.setRequestT(method);
    html_access_data copy(source);
    EXPECT_EQ(copy.getRequestT(), method);
    // A copy of a fresh record has exactly one argument, not "arg0" twice.
    EXPECT_EQ(copy.getArgc(), 1);
  }
}

TEST(HtmlAccessDataTest, SetArg0ReplacesOnlyTheFirstArgument) {
  html_access_data record;
  record.addArg("--lang=de");
  record.setArg0("/opt/installer/screens/disk.cgi");
  EXPECT_EQ(record.getArgc(), 2);
  EXPECT_EQ(Entries(record.getArgv(), record.getArgc()),
            (std::vector<std::string>{"/opt/installer/screens/disk.cgi", "--lang=de"}));

  // The text passed is argument 0 itself, so setArg0 must copy it before releasing the old string.
  record.setArg0(record.getArgv()[0]);  // its own text
  EXPECT_STREQ(record.getArgv()[0], "/opt/installer/screens/disk.cgi");
  // Argument count stays 2, so the terminator remains at index 2.
  EXPECT_EQ(record.getArgv()[2], nullptr);
}

TEST(HtmlAccessDataTest, TracesConstructionArgumentsAndDestruction) {
  struct Case {
    int mask;
    bool traced;
  };
  // Masks 0x40, 0x100 and their union produce trace lines; 0x3 and 0 produce none.
  const Case cases[] = {{0x40, true}, {0x100, true}, {0x140, true}, {0x3, false}, {0x0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    // A fixed environment makes the constructor's environment entries exactly PATH=/bin, LANG=C
    // and INSTALL_LANG=C.
    ScopedEnv path("PATH", "/bin");
    ScopedEnv install_lang("INSTALL_LANG", std::nullopt);
    ScopedEnv programfiles("PROGRAMFILES", std::nullopt);
    std::string this_text;
    std::string output;
    {
      // The record lives in an inner scope so that its destructor's trace line is written before
      // the capture is finished.
      ScopedDebug mask(c.mask);
      stdout_capture capture;
      {
        html_access_data record;
        char buf[64];
        // Built the same way the record names itself in its constructor and destructor lines.
        snprintf(buf, sizeof buf, "this 0x%lx", reinterpret_cast<unsigned long>(&record));
        this_text = buf;
        record.setRequest("POST");
        record.setArg0("/s.cgi");
        record.addPost("a=1");
      }
      output = capture.finish();
    }
    if (!c.traced) {
      EXPECT_EQ(output, "");
      continue;
    }
    struct Expected {
      const char* function;  // part of the signature
      std::string text;
    };
    // The expected order: constructor, the default argument, three default environment entries,
    // the three calls made here, then the destructor.
    const std::vector<Expected> expected = {
        {"html_access_data::html_access_data()", this_text},
        {"html_access_data::addArg(const char", "\"arg0\""},
        {"html_access_data::addEnv(const char", "\"PATH=/bin\""},
        {"html_access_data::addEnv(const char", "\"LANG=C\""},
        {"html_access_data::addEnv(const char", "\"INSTALL_LANG=C\""},
        {"html_access_data::setRequest(const char", "\"POST\""},
        {"html_access_data::setArg0(const char", "\"/s.cgi\""},
        {"html_access_data::addPost(const char", "\"a=1\""},
        {"html_access_data::~html_access_data()", this_text},
    };
    // A trace line is a timestamp like 05/Mar/2021:14:02:09, " -- ", the function signature, a
    // number in parentheses, ": " and the traced text.
    static const std::regex kLine(
        R"(^\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} -- (.*) \(\d+\): (.*)$)");
    std::vector<std::string> lines = split_lines(output);
    ASSERT_EQ(lines.size(), expected.size()) << output;
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i]);
      std::smatch match;
      ASSERT_TRUE(std::regex_match(lines[i], match, kLine));
      // Only part of the signature is matched, since the line carries the full parameter list.
      EXPECT_NE(match[1].str().find(expected[i].function), std::string::npos);
      EXPECT_EQ(match[2], expected[i].text);
    }
  }
}

// Bytes of address space the process uses now.
size_t AddressSpaceInUse() {
  // The first field of /proc/self/statm is the process's total size in pages; "e" opens the file
  // close-on-exec.
  unsigned long pages = 0;
  if (const unique_file statm{fopen("/proc/self/statm", "re")}) {
    // A file that cannot be read or parsed yields 0, which makes the cap below only 64 MiB.
    if (fscanf(statm.get(), "%lu", &pages) != 1) pages = 0;
  }
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Address space is capped in the child so that the body can no longer grow.
TEST(HtmlAccessDataDeathTest, OutOfMemoryEndsTheProcessWithStatus2) {
  // Under sanitizers the process already reserves more address space than the cap would leave room
  // for.
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the cap allows";
  // The threadsafe style starts the child as a new run of the test binary instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 4 MiB of text; 64 of them need 256 MiB of body, four times the headroom the child is given.
  const std::string chunk(4 << 20, 'p');
  // The child caps its address space at what it uses now plus 64 MiB, so the body stops being able
  // to grow long before 64 chunks; reaching exit(0) would mean no allocation failed. Standard
  // error is duplicated onto standard output so the trace line reaches the death-test matcher.
  EXPECT_EXIT(
      {
        debug = kTraceError;
        dup2(STDERR_FILENO, STDOUT_FILENO);  // the trace line becomes visible to the matcher
        html_access_data record;
        struct rlimit cap;
        getrlimit(RLIMIT_AS, &cap);
        cap.rlim_cur = AddressSpaceInUse() + (64u << 20);
        setrlimit(RLIMIT_AS, &cap);
        for (int i = 0; i < 64; ++i) record.addPost(chunk.c_str());
        exit(0);
      },
      ::testing::ExitedWithCode(2), "Out of memory!");
}

}  // namespace
