#include "text_codec.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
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

struct Case {
  std::string text;
  std::string expected;
};

std::string escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

TEST(ElimwsTest, TrimsSpacesTabsAndLineFeedsOnly) {
  const Case cases[] = {
      {"value", "value"},
      {"  size=20 class=x \t\n", "size=20 class=x"},
      {"\n\t lead", "lead"},
      {"trail \n", "trail"},
      {"in  side", "in  side"},  // inner blanks stay
      {"\rcr\r", "\rcr\r"},      // carriage returns are kept at either end
      {" \r x \r ", "\r x \r"},
      {"", ""},
      {" \t\n \n", ""},                          // blanks alone give an empty string
      {"\v\fform feeds\f", "\v\fform feeds\f"},  // only the three blanks are trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escaped(c.text));
    std::unique_ptr<char, decltype(&free)> trimmed(elimws(c.text.c_str()), &free);
    ASSERT_NE(trimmed.get(), nullptr);
    EXPECT_EQ(std::string(trimmed.get()), c.expected);
    EXPECT_NE(static_cast<const void*>(trimmed.get()), static_cast<const void*>(c.text.c_str()));
  }
}

TEST(ElimwsTest, NullGivesNull) { EXPECT_EQ(elimws(nullptr), nullptr); }

TEST(UritoasciiTest, DecodesFormPostFields) {
  const Case cases[] = {
      {"a+b++c", "a b  c"},
      {"%20", " "},
      {"%41%42c", "ABc"},
      {"%7e%7E", "~~"},  // either case of hexadecimal digit
      {"%2B", "+"},      // an encoded plus is not turned into a space
      {"%21", "!"},
      {"100%", "100%"},            // "%" at the end stays
      {"5%2", "5%2"},              // one digit only
      {"%zz%g1%1g", "%zz%g1%1g"},  // not hexadecimal
      {"a%0Ab", "ab"},             // line feed dropped completely
      {"a%0D%0Ab", "ab"},
      {"%09tab", "tab"},
      {"%1F%7F%80%FF", ""},  // below 32, above 126 and non-ASCII bytes are dropped
      {"%20%7E", " ~"},      // the two ends of the kept range
      {"%2541", "%41"},      // a decoded "%" is not decoded again
      {"%25%34%31", "%41"},
      {"%%41", "%A"},   // a "%" without digits stays, the scan goes on after it
      {"%0A%41", "A"},  // after a dropped byte the scan goes on where it was
      {"%%0A41", "%41"},
      {"%+41", "% 41"},  // plus signs become spaces first
      {"", ""},
      {"plain", "plain"},
      {"%C3%A9t%C3%A9", "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(URItoASCII(c.text), c.expected);
  }
}

TEST(AsciitouriTest, EncodesAllButLettersDigitsAndFourMarks) {
  const Case cases[] = {
      {"azAZ09*_-.", "azAZ09*_-."},
      {" ", "%20"},
      {"a b", "a%20b"},
      {"+&=%", "%2B%26%3D%25"},
      {"~!'()", "%7E%21%27%28%29"},
      {"\n\t", "%0A%09"},
      {"\xe9\xff", "%E9%FF"},  // bytes, upper-case digits
      {std::string("a\0b", 3), "a%00b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escaped(c.text));
    EXPECT_EQ(ASCIItoURI(c.text), c.expected);
  }
}

TEST(AsciitouriTest, EveryPrintableTextSurvivesEncodeAndDecode) {
  std::string all;
  for (int c = 32; c <= 126; ++c) all += static_cast<char>(c);
  const std::string texts[] = {all, "a+b c", "%41", "100% & more", ""};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    std::string encoded = ASCIItoURI(text);
    EXPECT_EQ(encoded.find_first_not_of(
                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789*_-.%"),
              std::string::npos);
    EXPECT_EQ(URItoASCII(encoded), text);
  }
}

TEST(HtmltoasciiTest, DecodesFourEntitiesInFourPasses) {
  const Case cases[] = {
      {"&amp;&lt;&gt;&quot;", "&<>\""},
      {"a &lt;b&gt; &quot;c&quot;", "a <b> \"c\""},
      {"&amp;amp;", "&"},  // the "&" made by the first pass is looked at again
      {"&amp;amp;amp;amp;", "&"},
      {"&amp;lt;", "<"},  // the second pass sees what the first made
      {"&amp;amp;quot;", "\""},
      {"&amp;&amp;", "&&"},
      {"&lt;lt;", "<lt;"},  // "<" is not an ampersand: no second look
      {"&&lt;", "&<"},
      {"&apos;&#60;&nbsp;&AMP;", "&apos;&#60;&nbsp;&AMP;"},  // nothing else is decoded
      {"&amp", "&amp"},
      {"&", "&"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HTMLtoASCII(c.text), c.expected);
  }
}

TEST(HtmltoasciiTest, LongChainOfAmpersandEntitiesCollapses) {
  std::string text = "x&amp;";
  for (int i = 0; i < 100000; ++i) text += "amp;";
  text += "lt;y";
  EXPECT_EQ(HTMLtoASCII(text), "x<y");
}

TEST(AsciitohtmlTest, EncodesEachSpecialCharacterOnce) {
  const Case cases[] = {
      {"a&b<c>d\"e", "a&amp;b&lt;c&gt;d&quot;e"},
      {"&&", "&amp;&amp;"},
      {"&lt;", "&amp;lt;"},
      {"'single'", "'single'"},  // the apostrophe stays
      {"<<>>", "&lt;&lt;&gt;&gt;"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ASCIItoHTML(c.text), c.expected);
  }
}

TEST(AsciitohtmlTest, DecodingUndoesEncodingUnlessTheTextHoldsEntities) {
  const std::string plain[] = {"a & b", "x < y > z", "say \"hi\"", "&&<<>>\"\"", "it's"};
  for (const auto& text : plain) {
    SCOPED_TRACE(text);
    EXPECT_EQ(HTMLtoASCII(ASCIItoHTML(text)), text);
  }
  // A text spelling an entity does not come back: its "&" is decoded twice.
  EXPECT_EQ(HTMLtoASCII(ASCIItoHTML("&lt;")), "<");
  EXPECT_EQ(HTMLtoASCII(ASCIItoHTML("&amp;")), "&");
}

TEST(HeapCopyTest, CopiesTextWithTerminator) {
  const std::string texts[] = {"", "a", "value with spaces"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    std::unique_ptr<char, decltype(&free)> copy(heap_copy(text), &free);
    ASSERT_NE(copy.get(), nullptr);
    EXPECT_EQ(std::string(copy.get()), text);
  }
}

}  // namespace
