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
//   doc->head.clear(); doc->tail.clear(); delete doc->form; doc->form = nullptr;
//   initparser(doc, text);
//   hpparse();
//
// All parser and scanner state is process-wide: only one parse may run at a
// time (the page-flow lock serialises the callers). None of these functions
// is safe to call from two threads at once.
#ifndef KDL_ENGINE_HTML_PARSER_H_
#define KDL_ENGINE_HTML_PARSER_H_

#include "html_form.h"

// Prepares a parse of `inText` into `theDoc`, then calls initlexer(inText).
// Releases whatever a failed earlier parse may have left half-read.
// `source`, when not null, names the screen that printed the page in the
// error message; it must stay valid until hpparse has returned.
// REQUIRES: `theDoc` is empty (empty head and tail, null form) and outlives
// the parse; `inText` is NUL-terminated and stays valid and unchanged until
// hpparse has returned. The caller keeps ownership of all three.
void initparser(html_document* theDoc, const char* inText, const char* source = nullptr);

// Starts the scanner over on `inText`: mode TEXT, text outside the form going
// to the document's `head`, line counter 1, nothing left over from any earlier
// text. Reads `inText` in pieces as the scanner needs them; never copies it
// whole.
// REQUIRES: initparser has named the document.
void initlexer(const char* inText);

// Runs the parse to the end of the text. Returns 0 when the page was
// accepted, 1 after a syntax error, 2 when the parser's stack (200 entries,
// doubling up to 10000) is exhausted. Whatever the result, the document is
// complete and consistent:
// - accepted: `head`, `form` (null for a page without a form) and `tail`. A
//   later form of the page follows the first in its chain (after a plain-text
//   item holding the text between them), so that `form`'s HTML covers all of
//   them and `tail` holds the text after the last;
// - after an error: the whole `head` (text before the first form), a null
//   `form` and an empty `tail`. Every item and text built before the error
//   has been released. Callers that show the page use the page as printed
//   (see html_access::tearDownHTML).
// The new form belongs to the caller, who deletes it.
int hpparse();

// Called by the grammar as soon as the form's end tag has been read: the
// scanner returns to mode TEXT and copies the rest of the page into `tail`.
void postparse();

// The scanner: the next token of the page, 0 at the end of the text. Text
// outside the form produces no token; it is copied into the document. A
// character that no pattern of the current mode accepts (inside an id value:
// anything but a letter; inside an attribute value: a double quote that is
// never closed) is written unchanged to standard output and skipped.
int hplex();

// Reports a parse error: trace mask 0x1,
// "HTML Parse: <errmsg> in line <line>: \"<text of the current token>\"", or,
// when initparser named the screen,
// "HTML Parse: <errmsg> in line <line> of screen <screen>: \"<token>\"".
// Also releases the attribute strings of a start tag that was being read.
void hperror(const char* errmsg);

// Replaces the `unknown` text of the start tag being read by its trimmed copy
// (elimws) and frees the old one; a null text stays null.
void cleanUnkAttr();

#endif  // KDL_ENGINE_HTML_PARSER_H_
