#include "text_codec.h"

#include <string>

#include "gtest/gtest.h"

namespace {

TEST(ElimqTest, RemovesFirstAndLastCharacterOfQuotedText) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"\"value\"", "value"},
      {"\"a\"", "a"},
      {"\"\"", ""},
      {"\"x", ""},      // a quote and one character: both go
      {"\"", "\""},     // a lone quote stays
      {"\"abc", "ab"},  // no closing quote: the last character goes all the same
      {"\"a b\"c", "a b\""},
      {"\"say \"hi\"\"", "say \"hi\""},
      {"", ""},
      {"plain", "plain"},
      {"plain\"", "plain\""},
      {" \"lead\"", " \"lead\""},  // the quote must be the very first character
      {"'single'", "'single'"},
      {std::string("\"a\0b\"", 5), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(elimq(c.text), c.expected);
  }
}

}  // namespace
