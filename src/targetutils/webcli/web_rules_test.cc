// Rules files: the format, and what a set of rules makes of addresses.

#include "web_rules.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "web_test_support.h"

namespace {

TEST(WebRulesTest, Translates) {
  web_rules rules;
  std::string err;
  ASSERT_TRUE(
      rules.parse("# mirror the old server\n"
                  "\n"
                  "map   http://old.example/*   http://127.0.0.1:8080/*\n"
                  "Fail  http://127.0.0.1:8080/secret/*\n"
                  "proxy http://far.example/*   http://proxy.example:3128\n"
                  "pass  http://127.0.0.1:8080/keep/*\n"
                  "map   http://127.0.0.1:8080/keep/*  http://never/*\n"
                  "pass  http://exact.example/  http://127.0.0.1/exact\n"
                  "  map  http://*.example/x   http://*.test/x\r\n",
                  &err))
      << err;
  // Nine lines minus the comment and the blank line leave seven. "Fail" is accepted because
  // keywords ignore case, and the last line's leading spaces and "\r" are dropped.
  EXPECT_EQ(rules.size(), 7u);
  struct Case {
    const char* address;
    bool refused;
    const char* result;
    const char* proxy;
  };
  const Case cases[] = {
      {"http://old.example/a/b.html", false, "http://127.0.0.1:8080/a/b.html", ""},
      {"http://old.example/secret/k", true, "", ""},
      {"http://127.0.0.1:8080/secret/", true, "", ""},
      {"http://far.example/page", false, "http://far.example/page", "http://proxy.example:3128"},
      {"http://old.example/keep/x", false, "http://127.0.0.1:8080/keep/x", ""},
      {"http://exact.example/", false, "http://127.0.0.1/exact", ""},
      {"http://exact.example/more", false, "http://exact.example/more", ""},
      {"http://other.example/x", false, "http://other.test/x", ""},
      {"file:///tmp/x", false, "file:///tmp/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    web_rules::outcome t = rules.translate(c.address);
    EXPECT_EQ(t.refused, c.refused);
    // The address of a refused outcome is not checked.
    if (!c.refused) {
      EXPECT_EQ(t.address, c.result);
    }
    EXPECT_EQ(t.proxy, c.proxy);
  }
}

TEST(WebRulesTest, RefusesFilesThatAreNotRules) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"map a b\nredirect a b\n", "line 2: unknown rule \"redirect\""},
      {"map a\n", "line 1: wrong number of fields for \"map\""},
      {"fail a b\n", "line 1: wrong number of fields for \"fail\""},
      {"\n\npass a b c\n", "line 3: wrong number of fields for \"pass\""},
      {"proxy a\n", "line 1: wrong number of fields for \"proxy\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    web_rules rules;
    std::string err;
    // A valid rule is loaded first, so the size check shows that a failed parse discards what was
    // held.
    ASSERT_TRUE(rules.parse("fail x\n", &err));
    EXPECT_FALSE(rules.parse(c.text, &err));
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(rules.size(), 0u);
  }
}

TEST(WebRulesTest, LoadsFiles) {
  temp_dir dir;
  web_rules rules;
  std::string err;
  // "fail *" has an empty prefix and suffix, so it matches every address.
  EXPECT_TRUE(rules.load(dir.write_file("web-cli.conf", "fail *\n"), &err)) << err;
  EXPECT_TRUE(rules.translate("http://anything/").refused);
  EXPECT_FALSE(rules.load(dir.path() + "/missing.conf", &err));
  // The message is the path followed by strerror's text for a missing file.
  EXPECT_EQ(err, dir.path() + "/missing.conf: No such file or directory");
}

}  // namespace
