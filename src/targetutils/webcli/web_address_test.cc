// Address handling: resolution checked against the examples of the
// generic URI syntax standard (RFC 3986, section 5.4), queries, and the
// printable form without passwords.

#include "web_address.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "web_test_support.h"

namespace {

struct Case {
  const char* reference;
  const char* expected;
};

TEST(ResolveAddressTest, StandardExamples) {
  const std::string base = "http://a/b/c/d;p?q";
  const Case cases[] = {
      // Normal examples.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(resolve_address(base, c.reference), c.expected);
  }
}

TEST(ResolveAddressTest, FileBaseAndUnsafeCharacters) {
  const std::string base = "file:///tmp/a%20b/";
  const Case cases[] = {
      {"x y.html", "file:///tmp/a%20b/x%20y.html"},
      {"index.html?x=1", "file:///tmp/a%20b/index.html?x=1"},
      {"../up.txt", "file:///tmp/up.txt"},
      {"/etc/hosts", "file:///etc/hosts"},
      {"http://127.0.0.1:8080/a b", "http://127.0.0.1:8080/a%20b"},
      {"d\xc3\xa9j\xc3\xa0.txt", "file:///tmp/a%20b/d%C3%A9j%C3%A0.txt"},
      {"50%25.txt", "file:///tmp/a%20b/50%25.txt"},
      {"q<\"|>.txt", "file:///tmp/a%20b/q%3C%22%7C%3E.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(resolve_address(base, c.reference), c.expected);
  }
}

TEST(CurrentDirectoryTest, IsAnEncodedFileAddress) {
  temp_dir dir;
  std::string odd = dir.path() + "/with space#1";
  ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
  char saved[PATH_MAX];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(odd.c_str()), 0);
  std::string url = current_directory_url();
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(url, "file://" + dir.path() + "/with%20space%231/");
}

TEST(QueryTest, FormsAndSearches) {
  EXPECT_EQ(query_escape("a b+c&d=e/f~g*h"), "a+b%2Bc%26d%3De%2Ff~g*h");
  EXPECT_EQ(form_query({{"name", "Ada Lovelace"}, {"x", ""}, {"a&b", "1=2"}}),
            "name=Ada+Lovelace&x=&a%26b=1%3D2");
  EXPECT_EQ(search_query({"web", "client"}), "web+client");
  EXPECT_EQ(with_query("http://h/p?old=1#frag", "new=2"), "http://h/p?new=2");
  EXPECT_EQ(with_query("http://h/p", "k"), "http://h/p?k");
}

TEST(AddressPartsTest, SchemeHostAndPrintableForm) {
  EXPECT_EQ(address_scheme("HTTP://h/"), "http");
  EXPECT_EQ(address_scheme("/no/scheme"), "");
  EXPECT_EQ(address_host("http://ada:pw@h.example:81/x"), "h.example:81");
  const Case cases[] = {
      {"http://ada:secret@h/p", "http://ada@h/p"},
      {"http://ada:se:cr@et@h/p?q=a:b@c", "http://ada@h/p?q=a:b@c"},
      {"http://ada@h/p", "http://ada@h/p"},
      {"http://h/p?user=a:b@c", "http://h/p?user=a:b@c"},
      {"file:///tmp/x", "file:///tmp/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(printable_address(c.reference), c.expected);
  }
}

TEST(AddressPartsTest, CacheFormHasNoUserInformation) {
  const Case cases[] = {
      {"http://ada:secret@h/p", "http://h/p"},
      {"http://ada:se:cr@et@h:81/p?q=a:b@c", "http://h:81/p?q=a:b@c"},
      {"http://ada@h/p", "http://h/p"},
      {"http://h/p?user=a:b@c#x@y", "http://h/p?user=a:b@c#x@y"},
      {"file:///tmp/x", "file:///tmp/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(address_without_userinfo(c.reference), c.expected);
  }
}

}  // namespace
