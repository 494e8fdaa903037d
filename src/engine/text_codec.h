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
// decoded in one left-to-right scan. The decoded byte replaces the three
// characters and is not looked at again (so "%2541" gives "%41"). Bytes above
// 127 (UTF-8 text), tabs and line feeds are kept; a carriage return becomes a
// line feed, and one followed by an encoded line feed ("%0D%0A", a line break
// of a text area) becomes a single line feed; other control bytes (NUL, DEL)
// are removed. A "%" without two hexadecimal digits after it stays.
std::string URItoASCII(std::string text);

// URL-encodes `text`: every byte other than an ASCII letter, a digit, "*",
// "_", "-" and "." becomes "%" and its value as two upper-case hexadecimal
// digits (a space gives "%20").
std::string ASCIItoURI(std::string text);

// Decodes character references in one left-to-right scan: "&amp;", "&lt;",
// "&gt;", "&quot;" and "&apos;", the named references of the Latin-1 letters
// and signs ("&nbsp;", "&eacute;") and common typographic ones ("&ndash;",
// "&euro;"), and numeric ones ("&#39;", "&#x27;"); characters above 127 are
// written as UTF-8. Each reference is decoded once ("&amp;lt;" gives "&lt;").
// A reference without its ";", with an unknown name or naming no character
// stays as written.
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
