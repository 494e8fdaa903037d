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
      // Line breaks, tabs and bytes above 127 were dropped from posted text.
      {"a%0Ab", "a\nb"},
      {"a%0D%0Ab", "a\nb"},  // a text area's CR LF is one LF
      {"a%0d%0a%0D%0Db", "a\n\n\nb"},
      {"a%0Db", "a\nb"},
      {"%09tab", "\ttab"},
      {"%00%01%1F%7F%80%FF", "\x80\xff"},  // other control bytes and DEL are dropped
      {"%20%7E", " ~"},                    // the two ends of the kept range
      {"%2541", "%41"},                    // a decoded "%" is not decoded again
      {"%25%34%31", "%41"},
      {"%%41", "%A"},   // a "%" without digits stays, the scan goes on after it
      {"%00%41", "A"},  // after a dropped byte the scan goes on where it was
      {"%%0041", "%41"},
      {"%+41", "% 41"},  // plus signs become spaces first
      {"", ""},
      {"plain", "plain"},
      {"J%C3%B6rg+M%C3%BCller", "J\xc3\xb6rg M\xc3\xbcller"},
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

// "&amp;lt;" was decoded twice, to "<": a text holding the letters of an
// entity did not come back. Each reference is now decoded once.
TEST(HtmltoasciiTest, DecodesEachReferenceOnce) {
  const Case cases[] = {
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
      {"a &lt;b&gt; &quot;c&quot;", "a <b> \"c\""},
      {"&amp;amp;", "&amp;"},
      {"&amp;lt;", "&lt;"},
      {"&amp;&amp;", "&&"},
      {"&lt;lt;", "<lt;"},
      {"&&lt;", "&<"},
      {"&#39;&#x27;&#X27;", "\x27\x27\x27"},
      {"&eacute;&Eacute;&nbsp;&yuml;&euro;&ndash;",
       "\xc3\xa9\xc3\x89\xc2\xa0\xc3\xbf\xe2\x82\xac\xe2\x80\x93"},
      {"&#128512;&#x10FFFF;", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
      // Not references: left as written.
      {"&AMP;&unknown;&#;&#x;&#12a;&#xD800;&#x110000;&#0;",
       "&AMP;&unknown;&#;&#x;&#12a;&#xD800;&#x110000;&#0;"},
      {"&amp", "&amp"},
      {"& amp;", "& amp;"},
      {"&verylongname;", "&verylongname;"},
      {"&", "&"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HTMLtoASCII(c.text), c.expected);
  }
}

TEST(HtmltoasciiTest, ManyReferencesDecodeInOnePass) {
  std::string text;
  std::string expected;
  for (int i = 0; i < 100000; ++i) {
    text += "&lt;&#39;";
    expected += "<\x27";
  }
  EXPECT_EQ(HTMLtoASCII(text), expected);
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

TEST(AsciitohtmlTest, DecodingUndoesEncoding) {
  const std::string plain[] = {"a & b", "x < y > z", "say \"hi\"",     "&&<<>>\"\"", "it's",
                               "&lt;",  "&amp;",     "&#39; &eacute;", "J\xc3\xb6rg"};
  for (const auto& text : plain) {
    SCOPED_TRACE(text);
    EXPECT_EQ(HTMLtoASCII(ASCIItoHTML(text)), text);
  }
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
