// The form token on its way into pages and out of posts.
#include "form_token.h"

#include <string>

#include "gtest/gtest.h"

namespace {

// The markup add_form_tokens should insert for the token "T0K".
const std::string kField = "<input type=\"hidden\" name=\"kdl_token\" value=\"T0K\">";

TEST(FormToken, AddedAfterEveryFormStartTagOfThePageOnly) {
  struct Case {
    const char* name;
    std::string reply;
    std::string expected;
  };
  // Each case gives a whole reply, header lines included, and the exact text expected back.
  const Case cases[] = {
      {"one form", "Content-type: text/html\n\n<p><form action=\"install\">x</form>",
       "Content-type: text/html\n\n<p><form action=\"install\">" + kField + "x</form>"},
      {"CRLF header, upper case, two forms",
       "Status: 200\r\n\r\n<FORM\nname=\"a\"></FORM><form name='b'></form>",
       "Status: 200\r\n\r\n<FORM\nname=\"a\">" + kField + "</FORM><form name='b'>" + kField +
           "</form>"},
      {"a > inside a quoted value", "X: 1\n\n<form title=\"a>b\" action=\"install\">",
       "X: 1\n\n<form title=\"a>b\" action=\"install\">" + kField},
      {"words that only begin like form", "X: 1\n\n<formula><format>", "X: 1\n\n<formula><format>"},
      {"a header line that looks like a tag", "X: <form>\n\n<p>", "X: <form>\n\n<p>"},
      {"no empty line after the header", "<form>", "<form>"},
      {"a tag that never ends", "X: 1\n\n<form name=\"a", "X: 1\n\n<form name=\"a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(add_form_tokens(c.reply, "T0K"), c.expected);
  }
}

TEST(FormToken, TakenOutOfAPostExactlyOnce) {
  struct Case {
    const char* body;
    bool ok;
    const char* rest;
    const char* token;
  };
  // The token may stand anywhere and may be empty. A body without it, an empty body, a doubled
  // field, or names that only contain "kdl_token" are refused.
  const Case cases[] = {
      {"kdl_token=abc&hostname=x&Next=Next", true, "hostname=x&Next=Next", "abc"},
      {"hostname=x&kdl_token=abc", true, "hostname=x", "abc"},
      {"kdl_token=abc", true, "", "abc"},
      {"kdl_token=", true, "", ""},
      {"hostname=x&Next=Next", false, "", ""},
      {"", false, "", ""},
      {"kdl_token=a&kdl_token=b", false, "", ""},
      {"my_kdl_token=abc&kdl_tokens=d", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The "untouched" values show that a refused body leaves both outputs as they were.
    std::string rest = "untouched";
    std::string token = "untouched";
    EXPECT_EQ(take_form_token(c.body, &rest, &token), c.ok);
    EXPECT_EQ(rest, c.ok ? c.rest : "untouched");
    EXPECT_EQ(token, c.ok ? c.token : "untouched");
  }
}

}  // namespace
