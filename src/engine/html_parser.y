%{
// Grammar of screen pages over the tokens of html_lexer.l. The rules build
// the form tree in the parse's context (html_parser_state.h). Token texts are
// pieces of the page that the context owns or points into, so no rule frees
// one; every item still on the stack when a parse fails is released by the
// destructors declared below, so a failed parse leaves nothing behind but
// what the document already holds.
%}

%define api.prefix {hp}
%define api.token.prefix {HP_}
%define api.pure full
%param {page_parse_context& ctx}

// After an option's start tag or its text, "</" always begins the option's
// end tag, never the select's: shifting is what pages rely on.
%expect 1

%code requires {
#include <cstddef>

class html_form_data;
class html_form;
class html_input;
class html_textarea;
class html_select;
class html_option;
class page_parse_context;

// A piece of text: of the page, or of a text the parse's context keeps.
struct page_text {
  const char* data;
  size_t size;
};

// Which member of the attribute record the tag being read fills; decides
// which strings are freed when no element takes them.
enum class record_kind { global, form, input, textarea, select, option };

// What an attribute keyword sets: a field of the record being read.
struct text_attribute {
  char** field;
  record_kind kind;
};
struct flag_attribute {
  bool* flag;
  record_kind kind;
};

// A form's body as it is read: its items, then the plain text read since the
// last element, not yet made an item (consecutive plain text is one item).
struct form_chain {
  html_form_data* first;
  page_text text;
};
}

%code {
#include <cstring>
#include <string>
#include <utility>

#include "html_attrs.h"
#include "html_form.h"
#include "html_parser.h"
#include "html_parser_state.h"
#include "trace.h"

namespace {

std::string as_string(page_text text) { return std::string(text.data, text.size); }

html_other* plain_text(page_text text) { return new html_other(as_string(text)); }

// The end of a start tag: the element takes over the record with its trimmed
// `unknown` text.
template <typename Element, typename Record>
Element* new_element(page_parse_context& ctx, Record* record) {
  ctx.cleanUnkAttr();
  auto* element = new Element;
  element->setAttr(record);
  ctx.forget_attributes();
  return element;
}

// The body's items, its pending plain text made the last of them.
html_form_data* chain_items(form_chain chain) {
  if (chain.text.size == 0) return chain.first;
  html_other* text = plain_text(chain.text);
  if (chain.first == nullptr) return text;
  chain.first->addItem(text);
  return chain.first;
}

// An element after the body read so far.
void append_element(form_chain* chain, html_form_data* element) {
  html_form_data* first = chain_items(*chain);
  if (first == nullptr) {
    first = element;
  } else {
    first->addItem(element);
  }
  *chain = form_chain{first, page_text{}};
}

void take_text_between_forms(page_parse_context& ctx) {
  if (!ctx.form_seen) return;
  ctx.between_forms = std::move(ctx.theDocument->tail);
  ctx.theDocument->tail.clear();
}

// A later form of the page: after the text that precedes it, at the end of
// the first form's chain. Takes `later`.
void append_later_form(page_parse_context& ctx, html_form* first, html_form* later) {
  if (!ctx.between_forms.empty()) first->addItem(new html_other(std::move(ctx.between_forms)));
  ctx.between_forms.clear();
  first->addItem(later);
}

// Bison names stack exhaustion "memory exhausted"; pages are told why.
const char* message_text(const char* message) {
  return strcmp(message, "memory exhausted") == 0 ? "parser stack overflow" : message;
}

}  // namespace

#define YY_(message) message_text(message)
}

%union {
  page_text text;
  text_attribute text_attr;
  flag_attribute flag_attr;
  form_chain body;
  html_form_data* item;
  html_form* form;
  html_input* input;
  html_textarea* textarea;
  html_select* select;
  html_option* option;
}

%token <text> LT ENDLT GT SLASHGT CHAR SPACE COMMENT VALUE_TEXT ID_TEXT
%token FORM INPUT TEXTAREA SELECT OPTION
%token ID_ATTR
%token <text_attr> TEXT_ATTR
%token <flag_attr> FLAG_ATTR

%type <text> tag_open other_tag other text text_opt spaces space
%type <body> form_body
%type <form> forms form form_start
%type <item> form_element option_list option_body option_block option_list_closed
%type <input> input_elem
%type <textarea> textarea_elem textarea_start
%type <select> select_elem select_start
%type <option> option_head option_start option_closed_by_select

%destructor { delete $$; } <item> <form> <input> <textarea> <select> <option>
%destructor { delete $$.first; } <body>

%%

document
  : %empty                { ctx.theDocument->form.reset(); }
  | forms                 { ctx.theDocument->form.reset($1); }
  ;

/* The first form is the page's form; a later one follows it in its chain,
   after the text between the two, so that it is filled and written back as
   well. */
forms
  : form                  { $$ = $1; }
  | forms form            { $$ = $1; append_later_form(ctx, $1, $2); }
  ;

tag_open
  : LT                    { $$ = $1; ctx.release_attributes(); }
  ;

form
  : form_start form_end             { $$ = $1; }
  | form_start form_body form_end   { $$ = $1; $1->addFormContents(chain_items($2)); }
  ;

/* Plain text between the elements is gathered while it is read and becomes
   one item when an element or the form's end follows. */
form_body
  : form_element            { $$ = form_chain{$1, page_text{}}; }
  | other                   { $$ = form_chain{nullptr, $1}; }
  | form_body form_element  { $$ = $1; append_element(&$$, $2); }
  | form_body other         { $$ = $1; $$.text = ctx.join($1.text, $2); }
  ;

form_element
  : input_elem            { $$ = $1; }
  | textarea_elem         { $$ = $1; }
  | select_elem           { $$ = $1; }
  ;

other_tag
  : tag_open text_opt GT        { $$ = ctx.join(ctx.join($1, $2), $3); }
  | ENDLT text_opt GT           { $$ = ctx.join(ctx.join($1, $2), $3); }
  | tag_open text_opt SLASHGT   { $$ = ctx.join(ctx.join($1, $2), $3); }
  ;

other
  : other_tag             { $$ = $1; }
  | CHAR                  { $$ = $1; }
  | SPACE                 { $$ = $1; }
  | COMMENT               { $$ = $1; }
  ;

form_start
  : tag_open FORM attrs_opt GT {
      take_text_between_forms(ctx);
      $$ = new_element<html_form>(ctx, &ctx.attributes.form);
    }
  ;

form_end
  : ENDLT FORM GT         { ctx.form_seen = true; postparse(ctx); }
  ;

input_elem
  : tag_open INPUT attrs_opt GT       { $$ = new_element<html_input>(ctx, &ctx.attributes.input); }
  | tag_open INPUT attrs_opt SLASHGT  { $$ = new_element<html_input>(ctx, &ctx.attributes.input); }
  ;

textarea_elem
  : textarea_start text_opt textarea_end {
      $$ = $1;
      $1->addStringContents(as_string($2));
    }
  | tag_open TEXTAREA attrs_opt SLASHGT {
      $$ = new_element<html_textarea>(ctx, &ctx.attributes.textarea);
    }
  ;

textarea_start
  : tag_open TEXTAREA attrs_opt GT {
      $$ = new_element<html_textarea>(ctx, &ctx.attributes.textarea);
    }
  ;

textarea_end
  : ENDLT TEXTAREA GT     {}
  ;

select_elem
  : select_start select_end              { $$ = $1; }
  | select_start option_list select_end  { $$ = $1; $1->addFormContents($2); }
  | select_start option_list_closed      { $$ = $1; $1->addFormContents($2); }
  ;

/* The last option may leave out its end tag, as HTML allows: the select's
   end tag closes both. */
option_list_closed
  : option_closed_by_select              { $$ = $1; }
  | spaces option_closed_by_select       { $$ = plain_text($1); $$->addItem($2); }
  | option_body option_closed_by_select  { $$ = $1; $1->addItem($2); }
  ;

option_closed_by_select
  : option_head ENDLT SELECT GT  { $$ = $1; }
  ;

select_start
  : tag_open SELECT attrs_opt GT { $$ = new_element<html_select>(ctx, &ctx.attributes.select); }
  ;

select_end
  : ENDLT SELECT GT       {}
  ;

/* A select's content: options, and white space before the first option and
   after an option's end tag. White space after an option that has no end tag
   is the option's text (options may leave out their end tag), so the list is
   written such that white space can follow only a closed option; this leaves
   the "</" after an option as the grammar's single conflict. */
option_list
  : spaces                { $$ = plain_text($1); }
  | option_body           { $$ = $1; }
  ;

option_body
  : option_block              { $$ = $1; }
  | spaces option_block       { $$ = plain_text($1); $$->addItem($2); }
  | option_body option_block  { $$ = $1; $1->addItem($2); }
  ;

option_block
  : option_head                    { $$ = $1; }
  | option_head option_end         { $$ = $1; }
  | option_head option_end spaces  { $$ = $1; $1->addItem(plain_text($3)); }
  ;

option_head
  : option_start          { $$ = $1; }
  | option_start text     { $$ = $1; $1->addStringContents(as_string($2)); }
  ;

option_start
  : tag_open OPTION attrs_opt GT {
      $$ = new_element<html_option>(ctx, &ctx.attributes.option);
    }
  ;

option_end
  : ENDLT OPTION GT       {}
  ;

/* White space and comments. */
spaces
  : space                 { $$ = $1; }
  | spaces space          { $$ = ctx.join($1, $2); }
  ;

space
  : SPACE                 { $$ = $1; }
  | COMMENT               { $$ = $1; }
  ;

/* The attributes of a start tag. Which keywords a tag knows, and which field
   of the record each one sets, the scanner decides; text that is no known
   attribute goes to `unknown`. */
attrs_opt
  : %empty
  | attrs_opt ID_ATTR ID_TEXT       { ctx.set_field(&ctx.attributes.global.id, $3, record_kind::global); }
  | attrs_opt TEXT_ATTR VALUE_TEXT  { ctx.set_field($2.field, $3, $2.kind); }
  | attrs_opt FLAG_ATTR             { ctx.set_flag($2.flag, $2.kind); }
  | attrs_opt CHAR                  { ctx.append_unknown($2); }
  | attrs_opt SPACE                 { ctx.append_unknown($2); }
  | attrs_opt COMMENT               { ctx.append_unknown($2); }
  ;

/* The pieces of a text are taken without a symbol of their own: one
   reduction a token fewer. */
text
  : CHAR                  { $$ = $1; }
  | SPACE                 { $$ = $1; }
  | COMMENT               { $$ = $1; }
  | text CHAR             { $$ = ctx.join($1, $2); }
  | text SPACE            { $$ = ctx.join($1, $2); }
  | text COMMENT          { $$ = ctx.join($1, $2); }
  ;

text_opt
  : %empty                { $$ = page_text{}; }
  | text                  { $$ = $1; }
  ;

%%

namespace {

// The calling thread's page, noted by initparser for its next hpparse.
struct noted_parse {
  html_document* document = nullptr;
  const char* text = nullptr;
  const char* source = nullptr;
};
thread_local noted_parse noted;

}  // namespace

int parse_page(html_document* doc, const char* text, const char* source) {
  page_parse_context ctx(doc, text, source);
  return ctx.run();
}

void initparser(html_document* theDoc, const char* inText, const char* source) {
  noted = noted_parse{theDoc, inText, source};
}

int hpparse() { return parse_page(noted.document, noted.text, noted.source); }

int page_parse_context::run() { return hpparse(*this); }

void hperror(page_parse_context& ctx, const char* errmsg) {
  const int token_length = static_cast<int>(ctx.error_token.size());
  if (ctx.source != nullptr) {
    TRACE(kTraceError, "HTML Parse: %s in line %d of screen %s: \"%.*s\"\n", errmsg, ctx.lineno,
          ctx.source, token_length, ctx.error_token.data());
  } else {
    TRACE(kTraceError, "HTML Parse: %s in line %d: \"%.*s\"\n", errmsg, ctx.lineno, token_length,
          ctx.error_token.data());
  }
  // The values on the parser's stack are released by their destructors; the
  // half-read start tag's strings live outside the stack. The forms are
  // among them, so the text after one is no tail of the document either.
  ctx.release_attributes();
  ctx.theDocument->tail.clear();
}
