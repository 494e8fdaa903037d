// The parser of screen pages: splits a page into an html_document, the text
// before its form (`head`), the form as a tree of form items and the text
// after the form (`tail`).
//
// Only the elements that carry data are understood: form, input, textarea,
// select and option, with their known attributes (see html_form.h). Every
// other tag, text or comment inside the form becomes a plain-text item kept
// verbatim; text outside the forms is copied without being looked at, except
// for the start of a form.
//
// A parse runs as:
//   doc->head.clear(); doc->tail.clear(); doc->form.reset();
//   int result = parse_page(doc, text, screen);
// or, in two steps, initparser(doc, text, screen); hpparse();
//
// Each parse keeps its state in its own context (html_parser_state.h), so
// parses of different documents may run on different threads at once.
#ifndef KDL_ENGINE_HTML_PARSER_H_
#define KDL_ENGINE_HTML_PARSER_H_

#include "html_form.h"

// Parses `text` into `doc`. Returns 0 when the page was accepted, 1 after a
// syntax error, 2 when the parser's stack (200 entries, doubling up to 10000)
// is exhausted. Whatever the result, the document is complete and
// consistent:
// - accepted: `head`, `form` (null for a page without a form) and `tail`. A
//   later form of the page follows the first in its chain (after a plain-text
//   item holding the text between them), so that `form`'s HTML covers all of
//   them and `tail` holds the text after the last;
// - after an error: the whole `head` (text before the first form), a null
//   `form` and an empty `tail`. Every item and text built before the error
//   has been released. Callers that show the page use the page as printed
//   (see html_access::tearDownHTML).
// A parse error is traced under mask 0x1 as
// "HTML Parse: <errmsg> in line <line>: \"<text of the current token>\"", or,
// when `source` names the screen that printed the page,
// "HTML Parse: <errmsg> in line <line> of screen <screen>: \"<token>\"".
// A character that no pattern of the scanner's current mode accepts (inside
// an id value: anything but a letter; inside an attribute value: a double
// quote that is never closed) is written unchanged to standard output and
// skipped.
// REQUIRES: `doc` is empty (empty head and tail, null form); `text` is
// NUL-terminated. The page is read in pieces as the scanner needs them, never
// copied whole; token texts point into it while the parse runs.
int parse_page(html_document* doc, const char* text, const char* source = nullptr);

// The same parse in two steps, for callers that name the page first:
// initparser notes the document, the text and the screen for this thread's
// next hpparse, which runs parse_page on them and returns its result.
// REQUIRES: all three stay valid until hpparse has returned; each hpparse
// follows its own initparser on the same thread.
void initparser(html_document* theDoc, const char* inText, const char* source = nullptr);
int hpparse();

#endif  // KDL_ENGINE_HTML_PARSER_H_
