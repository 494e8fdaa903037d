// State shared by the page scanner (html_lexer.l) and the page grammar
// (html_parser.y); nothing else includes this header. Process-wide, like the
// parse itself: one parse at a time.
#ifndef KDL_ENGINE_HTML_PARSER_STATE_H_
#define KDL_ENGINE_HTML_PARSER_STATE_H_

#include <cstddef>
#include <string>

#include "html_attrs.h"
#include "html_form.h"

namespace page_parser {

// The document being filled; set by initparser.
extern html_document* theDocument;

// The screen whose page is parsed, named in error messages; null when the
// caller named none. Set by initparser.
extern const char* source;

// The attribute record of the start tag being read: cleared at every "<"
// token, filled by the tag's attributes, handed to the new element when the
// tag is complete. Its strings are owned here until then.
extern attrs attributes;

// Receives the text outside the form: the document's `head` until the form's
// end tag has been read, then its `tail`.
extern std::string* docText;

// Line counter for error messages; 1 at the start of each parse.
extern int lineno;

// The text of the token returned last, as error messages show it: valid
// until the next hplex call. A run of plain characters that the scanner
// returns as one token shows only its first character, as the single
// character it stands for would have been the token the grammar refused.
extern const char* errorText;
extern size_t errorLength;

}  // namespace page_parser

#endif  // KDL_ENGINE_HTML_PARSER_STATE_H_
