// Conversions of text between the forms in which it travels through the
// engine: quoted values of client requests, URL-encoded form posts, HTML
// source text and the attribute texts the page parser collects.
//
// Every function takes its input by value and returns a new result; none
// keeps state. Texts are byte strings with no character set of their own.
// Each conversion runs in time linear in the length of its text.
#ifndef KDL_ENGINE_TEXT_CODEC_H_
#define KDL_ENGINE_TEXT_CODEC_H_

#include <string>
#include <string_view>

// Removes the quotes around a quoted value. When `text` is longer than one
// character and begins with a double quote, returns it without its first and
// its last character, whatever the last one is. Otherwise returns `text`
// unchanged. Single quotes are not treated.
std::string elimq(std::string text);

// Trims the attribute text of a start tag. Returns null for a null `text`;
// otherwise a new NUL-terminated heap string (the caller releases it with
// free) holding `text` without its leading and trailing spaces, tabs and line
// feeds. Carriage returns are kept; a text of blanks alone gives "".
char* elimws(const char* text);

// Decodes one name or value of a URL-encoded form post: every "+" becomes a
// space, then every "%" followed by two hexadecimal digits (either case) is
// decoded in one left-to-right scan. A byte from 32 to 126 replaces the three
// characters and is not looked at again (so "%2541" gives "%41"); any other
// byte value removes the three characters (so tabs, line ends and non-ASCII
// bytes never reach a value). A "%" without two hexadecimal digits after it
// stays.
std::string URItoASCII(std::string text);

// URL-encodes `text`: every byte other than an ASCII letter, a digit, "*",
// "_", "-" and "." becomes "%" and its value as two upper-case hexadecimal
// digits (a space gives "%20").
std::string ASCIItoURI(std::string text);

// Decodes the four entities that ASCIItoHTML writes, in four passes in this
// order: "&amp;" to "&", "&lt;" to "<", "&gt;" to ">", "&quot;" to a double
// quote. A pass looks again at the "&" it has just produced, so "&amp;amp;"
// gives "&" and "&amp;lt;" gives "<". No other entity is decoded.
std::string HTMLtoASCII(std::string text);

// Encodes "&", a double quote, "<" and ">" as "&amp;", "&quot;", "&lt;" and
// "&gt;"; every character is encoded at most once. The apostrophe stays.
std::string ASCIItoHTML(std::string text);

// A NUL-terminated heap copy of `text` (the caller releases it with free),
// for the heap strings of the form attribute records. Never null: when memory
// runs out the engine writes "Out of memory!" to the trace (mask 0x101) and
// exits with status 2, as it does for every record it cannot build.
char* heap_copy(std::string_view text);

#endif  // KDL_ENGINE_TEXT_CODEC_H_
