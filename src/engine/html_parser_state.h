// The context of one page parse, shared by the page scanner (html_lexer.l)
// and the page grammar (html_parser.y); nothing else but their tests includes
// this header. Each parse has its own context, so parses on different threads
// do not meet.
//
// Tokens carry their text as a page_text: a piece of the page as the caller
// handed it over (valid until the parse ends, see parse_page) or, where the
// grammar joins pieces that do not lie side by side in the page, of a text
// the context keeps. No grammar rule frees a token's text; whatever the
// context keeps is freed once, with the context.
#ifndef KDL_ENGINE_HTML_PARSER_STATE_H_
#define KDL_ENGINE_HTML_PARSER_STATE_H_

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "html_attrs.h"
#include "html_form.h"
#include "html_parser_tokens.h"

class page_parse_context {
 public:
  // REQUIRES: `document` is empty and outlives the context; `text` is
  // NUL-terminated and stays valid and unchanged while the context lives;
  // `source`, when not null, too.
  page_parse_context(html_document* document, const char* text, const char* source);
  // Frees the scanner, the joined texts and the strings of a half-read tag.
  ~page_parse_context();
  page_parse_context(const page_parse_context&) = delete;
  page_parse_context& operator=(const page_parse_context&) = delete;

  // Runs the grammar over the whole page; returns as parse_page in
  // html_parser.h.
  int run();

  // ---- for the grammar ----

  // `a` and `b` as one text: `a` extended when `b` follows it in the page,
  // otherwise a joined copy that the context keeps.
  page_text join(page_text a, page_text b);

  // Frees the strings of a start tag that no element took, and forgets them.
  void release_attributes();
  // Forgets the record without freeing its strings: an element took them.
  void forget_attributes();
  // The new value of a string attribute: `value` without its quotes,
  // replacing (and freeing) the field's earlier value. `kind` names the
  // record member the field belongs to, so that a tag no element takes has
  // that member's strings freed.
  void set_field(char** field, page_text value, record_kind kind);
  void set_flag(bool* flag, record_kind kind);
  // Appends a piece of the tag that is no known attribute to `unknown`.
  void append_unknown(page_text text);
  // Hands the record's `unknown` text over, trimmed (elimws): a new heap
  // string, or null when the tag had no such text.
  void cleanUnkAttr();

  html_document* theDocument;
  // The screen whose page is parsed, named in error messages; may be null.
  const char* source;
  // The attribute record of the start tag being read: cleared at every "<"
  // token, filled by the tag's attributes, handed to the new element when the
  // tag is complete. Its strings are owned here until then.
  attrs attributes{};
  record_kind attr_kind = record_kind::global;
  // Receives the text outside the form: the document's `head` until the
  // form's end tag has been read, then its `tail`.
  std::string* docText;
  // Line counter for error messages; 1 at the start of the parse.
  int lineno = 1;
  // The text of the token returned last, as error messages show it. A run of
  // plain characters that the scanner returns as one token shows only its
  // first character, as the single character it stands for would have been
  // the token the grammar refused.
  std::string_view error_token;
  // The text between the end of one form and the start of the next, taken
  // out of the document's tail when the next form starts; set once a form is
  // complete.
  std::string between_forms;
  bool form_seen = false;

  // ---- for the scanner ----

  // The page, and how much of it the scanner has read into its buffer.
  const char* page;
  size_t page_size;
  size_t page_read = 0;
  // Where in the page the current token starts, and where the scanner is.
  size_t token_start = 0;
  size_t page_position = 0;
  // The tag mode to return to after an attribute value.
  int prev_state = 0;
  // Whether the tag being read is an end tag, and whether the text after it
  // is the raw text of a script, style or textarea element.
  bool end_tag = false;
  bool raw_text_next = false;
  // The flex scanner (yyscan_t).
  void* scanner = nullptr;

 private:
  // The `unknown` text of the tag being read; `has_unknown` once a piece
  // has been added, even an empty one.
  std::string unknown_;
  bool has_unknown_ = false;
  // Texts joined from pieces that do not lie side by side in the page.
  std::deque<std::string> joined_;
};

// The scanner's side of the context (html_lexer.l): a scanner that reads
// `context.page` from its start, in mode TEXT with text going to the head.
void initlexer(page_parse_context& context);
void destroylexer(page_parse_context& context);
// Called by the grammar as soon as the form's end tag has been read: the
// scanner returns to mode TEXT and copies the rest of the page into `tail`.
void postparse(page_parse_context& context);
// The scanner: the next token of the page, 0 at the end of the text.
int hplex(HPSTYPE* value, page_parse_context& context);
// Reports a parse error (see hpparse in html_parser.h) and releases the
// strings of a start tag that was being read.
void hperror(page_parse_context& context, const char* errmsg);

#endif  // KDL_ENGINE_HTML_PARSER_STATE_H_
