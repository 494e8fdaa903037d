// Conversions of text between the forms in which it travels through the
// engine: quoted values of client requests, URL-encoded form posts, HTML
// source text and the attribute texts the page parser collects.
//
// Every function takes its input by value and returns a new result; none
// keeps state. Texts are byte strings with no character set of their own.
#ifndef KDL_ENGINE_TEXT_CODEC_H_
#define KDL_ENGINE_TEXT_CODEC_H_

#include <string>

// Removes the quotes around a quoted value. When `text` is longer than one
// character and begins with a double quote, returns it without its first and
// its last character, whatever the last one is. Otherwise returns `text`
// unchanged. Single quotes are not treated.
std::string elimq(std::string text);

#endif  // KDL_ENGINE_TEXT_CODEC_H_
