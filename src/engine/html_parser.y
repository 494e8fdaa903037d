%{
// Grammar of screen pages over the tokens of html_lexer.l. The rules build
// the form tree; every text a token carries is a heap string that the rules
// either keep or delete, and every value still on the stack when a parse
// fails is released by the destructors declared below, so a failed parse
// leaves nothing behind but what the document already holds.
%}

%define api.prefix {hp}
%define api.token.prefix {HP_}

// After an option's start tag or its text, "</" always begins the option's
// end tag, never the select's: shifting is what pages rely on.
%expect 1

%code requires {
#include <string>

class html_form_data;
class html_form;
class html_input;
class html_textarea;
class html_select;
class html_option;
}

%code {
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "html_attrs.h"
#include "html_form.h"
#include "html_parser.h"
#include "html_parser_state.h"
#include "text_codec.h"
#include "trace.h"

namespace page_parser {

html_document* theDocument = nullptr;
const char* source = nullptr;
attrs attributes{};
std::string* docText = nullptr;
int lineno = 1;
const char* errorText = "";
size_t errorLength = 0;

}  // namespace page_parser

using page_parser::attributes;

namespace {

// Which member of `attributes` the tag being read fills; decides which
// strings a failed parse frees.
enum class record_kind { global, form, input, textarea, select, option };
record_kind attr_kind = record_kind::global;

// Room behind the `unknown` string, so that appending a tag's text piece by
// piece stays linear.
size_t unknown_length = 0;
size_t unknown_capacity = 0;

// Forgets the record without freeing its strings: an element has taken them.
void forget_attributes() {
  attributes = attrs{};
  attr_kind = record_kind::global;
  unknown_length = 0;
  unknown_capacity = 0;
}

// Frees the strings of a start tag that no element took.
void release_attributes() {
  switch (attr_kind) {
    case record_kind::global: free_attr_strings(&attributes.global); break;
    case record_kind::form: free_attr_strings(&attributes.form); break;
    case record_kind::input: free_attr_strings(&attributes.input); break;
    case record_kind::textarea: free_attr_strings(&attributes.textarea); break;
    case record_kind::select: free_attr_strings(&attributes.select); break;
    case record_kind::option: free_attr_strings(&attributes.option); break;
  }
  forget_attributes();
}

// An attribute value as the record holds it: without its quotes. A value in
// single quotes may hold double quotes, which are written back between double
// quotes, so they are kept as the entity.
std::string attribute_text(const std::string& text) {
  bool single_quoted = text.size() > 1 && text.front() == '\'' && text.back() == '\'';
  if (!single_quoted) return elimq(text);
  std::string value;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '"') {
      value += "&quot;";
    } else {
      value += text[i];
    }
  }
  return value;
}

// A field's new value: `text` without its quotes, replacing (and freeing) the
// field's earlier value. Takes `text`.
void set_field(char** field, std::string* text, record_kind kind) {
  if (kind != record_kind::global) attr_kind = kind;
  free(*field);
  *field = heap_copy(attribute_text(*text));
  delete text;
}

void set_flag(bool* flag, record_kind kind) {
  attr_kind = kind;
  *flag = true;
}

// Appends `text` to `unknown`. Takes `text`.
void append_unknown(std::string* text) {
  char*& unknown = attributes.global.unknown;
  size_t needed = unknown_length + text->size() + 1;
  if (unknown == nullptr || needed > unknown_capacity) {
    size_t capacity = unknown_capacity < 32 ? 32 : unknown_capacity;
    while (capacity < needed) capacity *= 2;
    char* grown = static_cast<char*>(realloc(unknown, capacity));
    if (grown == nullptr) {
      // As for every other record the engine cannot build (heap_copy).
      TRACE_FN(kTraceError | kTraceFunction, "Out of memory!\n");
      exit(2);
    }
    unknown = grown;
    unknown_capacity = capacity;
  }
  memcpy(unknown + unknown_length, text->data(), text->size());
  unknown_length += text->size();
  unknown[unknown_length] = '\0';
  delete text;
}

// `a`, `b` and `c` joined into `a`; takes all three.
std::string* join(std::string* a, std::string* b, std::string* c) {
  a->append(*b);
  a->append(*c);
  delete b;
  delete c;
  return a;
}

html_other* plain_text(std::string* text) {
  auto* item = new html_other(std::move(*text));
  delete text;
  return item;
}

// The end of a start tag: its "<" and ">" texts are not kept, and the element
// takes over the record with its trimmed `unknown` text.
template <typename Element, typename Record>
Element* new_element(std::string* open, std::string* close, Record* record) {
  delete open;
  delete close;
  cleanUnkAttr();
  auto* element = new Element;
  element->setAttr(record);
  forget_attributes();
  return element;
}

// The text between the end of one form and the start of the next, taken out
// of the document's tail when the next form starts; set once a form is
// complete.
std::string between_forms;
bool form_seen = false;

void take_text_between_forms() {
  if (!form_seen) return;
  between_forms = std::move(page_parser::theDocument->tail);
  page_parser::theDocument->tail.clear();
}

// A later form of the page: after the text that precedes it, at the end of
// the first form's chain. Takes `later`.
void append_later_form(html_form* first, html_form* later) {
  if (!between_forms.empty()) first->addItem(new html_other(std::move(between_forms)));
  between_forms.clear();
  first->addItem(later);
}

void drop(std::string* a, std::string* b) {
  delete a;
  delete b;
}

// Bison names stack exhaustion "memory exhausted"; pages are told why.
const char* message_text(const char* message) {
  return strcmp(message, "memory exhausted") == 0 ? "parser stack overflow" : message;
}

}  // namespace

#define YY_(message) message_text(message)
}

%union {
  std::string* text;
  html_form_data* item;
  html_form* form;
  html_input* input;
  html_textarea* textarea;
  html_select* select;
  html_option* option;
}

%token <text> LT ENDLT GT SLASHGT CHAR SPACE COMMENT VALUE_TEXT ID_TEXT
%token FORM INPUT TEXTAREA SELECT OPTION
%token ID_ATTR TITLE_ATTR ACTION_ATTR METHOD_ATTR NAME_ATTR TYPE_ATTR VALUE_ATTR LABEL_ATTR
%token CHECKED MULTIPLE SELECTED

%type <text> tag_open other_tag text_char text text_opt spaces space
%type <form> forms form form_start
%type <item> form_item form_body other option_list option_body option_block option_list_closed
%type <input> input_elem
%type <textarea> textarea_elem textarea_start
%type <select> select_elem select_start
%type <option> option_head option_start option_closed_by_select

%destructor { delete $$; } <text> <item> <form> <input> <textarea> <select> <option>

%%

document
  : %empty                { page_parser::theDocument->form = nullptr; }
  | forms                 { page_parser::theDocument->form = $1; }
  ;

/* The first form is the page's form; a later one follows it in its chain,
   after the text between the two, so that it is filled and written back as
   well. */
forms
  : form                  { $$ = $1; }
  | forms form            { $$ = $1; append_later_form($1, $2); }
  ;

tag_open
  : LT                    { $$ = $1; release_attributes(); }
  ;

form
  : form_start form_end             { $$ = $1; }
  | form_start form_body form_end   { $$ = $1; $1->addFormContents($2); }
  ;

form_item
  : input_elem            { $$ = $1; }
  | textarea_elem         { $$ = $1; }
  | select_elem           { $$ = $1; }
  | other                 { $$ = $1; }
  ;

form_body
  : form_item             { $$ = $1; }
  | form_body form_item   { $$ = $1; $1->addItem($2); }
  ;

other_tag
  : tag_open text_opt GT        { $$ = join($1, $2, $3); }
  | ENDLT text_opt GT           { $$ = join($1, $2, $3); }
  | tag_open text_opt SLASHGT   { $$ = join($1, $2, $3); }
  ;

other
  : other_tag             { $$ = plain_text($1); }
  | CHAR                  { $$ = plain_text($1); }
  | SPACE                 { $$ = plain_text($1); }
  | COMMENT               { $$ = plain_text($1); }
  ;

form_start
  : tag_open FORM form_attrs_opt GT {
      take_text_between_forms();
      $$ = new_element<html_form>($1, $4, &attributes.form);
    }
  ;

form_end
  : ENDLT FORM GT         { drop($1, $3); form_seen = true; postparse(); }
  ;

input_elem
  : tag_open INPUT input_attrs_opt GT       { $$ = new_element<html_input>($1, $4, &attributes.input); }
  | tag_open INPUT input_attrs_opt SLASHGT  { $$ = new_element<html_input>($1, $4, &attributes.input); }
  ;

textarea_elem
  : textarea_start text_opt textarea_end {
      $$ = $1;
      $1->addStringContents(std::move(*$2));
      delete $2;
    }
  | tag_open TEXTAREA textarea_attrs_opt SLASHGT {
      $$ = new_element<html_textarea>($1, $4, &attributes.textarea);
    }
  ;

textarea_start
  : tag_open TEXTAREA textarea_attrs_opt GT {
      $$ = new_element<html_textarea>($1, $4, &attributes.textarea);
    }
  ;

textarea_end
  : ENDLT TEXTAREA GT     { drop($1, $3); }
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
  : option_head ENDLT SELECT GT  { $$ = $1; drop($2, $4); }
  ;

select_start
  : tag_open SELECT select_attrs_opt GT { $$ = new_element<html_select>($1, $4, &attributes.select); }
  ;

select_end
  : ENDLT SELECT GT       { drop($1, $3); }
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
  | option_start text     { $$ = $1; $1->addStringContents(std::move(*$2)); delete $2; }
  ;

option_start
  : tag_open OPTION option_attrs_opt GT {
      $$ = new_element<html_option>($1, $4, &attributes.option);
    }
  ;

option_end
  : ENDLT OPTION GT       { drop($1, $3); }
  ;

/* White space and comments. */
spaces
  : space                 { $$ = $1; }
  | spaces space          { $$ = $1; $1->append(*$2); delete $2; }
  ;

space
  : SPACE                 { $$ = $1; }
  | COMMENT               { $$ = $1; }
  ;

common_attr
  : ID_ATTR ID_TEXT          { set_field(&attributes.global.id, $2, record_kind::global); }
  | TITLE_ATTR VALUE_TEXT    { set_field(&attributes.global.title, $2, record_kind::global); }
  | text_char                { append_unknown($1); }
  ;

form_attr
  : common_attr
  | ACTION_ATTR VALUE_TEXT   { set_field(&attributes.form.action, $2, record_kind::form); }
  | METHOD_ATTR VALUE_TEXT   { set_field(&attributes.form.method, $2, record_kind::form); }
  | NAME_ATTR VALUE_TEXT     { set_field(&attributes.form.name, $2, record_kind::form); }
  ;

input_attr
  : common_attr
  | TYPE_ATTR VALUE_TEXT     { set_field(&attributes.input.type, $2, record_kind::input); }
  | NAME_ATTR VALUE_TEXT     { set_field(&attributes.input.name, $2, record_kind::input); }
  | VALUE_ATTR VALUE_TEXT    { set_field(&attributes.input.value, $2, record_kind::input); }
  | CHECKED                  { set_flag(&attributes.input.checked, record_kind::input); }
  ;

textarea_attr
  : common_attr
  | NAME_ATTR VALUE_TEXT     { set_field(&attributes.textarea.name, $2, record_kind::textarea); }
  ;

select_attr
  : common_attr
  | NAME_ATTR VALUE_TEXT     { set_field(&attributes.select.name, $2, record_kind::select); }
  | MULTIPLE                 { set_flag(&attributes.select.multiple, record_kind::select); }
  ;

option_attr
  : common_attr
  | SELECTED                 { set_flag(&attributes.option.selected, record_kind::option); }
  | LABEL_ATTR VALUE_TEXT    { set_field(&attributes.option.label, $2, record_kind::option); }
  | VALUE_ATTR VALUE_TEXT    { set_field(&attributes.option.value, $2, record_kind::option); }
  ;

form_attrs     : form_attr | form_attrs form_attr ;
input_attrs    : input_attr | input_attrs input_attr ;
textarea_attrs : textarea_attr | textarea_attrs textarea_attr ;
select_attrs   : select_attr | select_attrs select_attr ;
option_attrs   : option_attr | option_attrs option_attr ;

/* A start tag may be bare ("<form>", "<select>"). */
form_attrs_opt     : %empty | form_attrs ;
input_attrs_opt    : %empty | input_attrs ;
textarea_attrs_opt : %empty | textarea_attrs ;
select_attrs_opt   : %empty | select_attrs ;
option_attrs_opt   : %empty | option_attrs ;

text_char
  : CHAR                  { $$ = $1; }
  | SPACE                 { $$ = $1; }
  | COMMENT               { $$ = $1; }
  ;

text
  : text_char             { $$ = $1; }
  | text text_char        { $$ = $1; $1->append(*$2); delete $2; }
  ;

text_opt
  : %empty                { $$ = new std::string; }
  | text                  { $$ = $1; }
  ;

%%

void initparser(html_document* theDoc, const char* inText, const char* source) {
  page_parser::theDocument = theDoc;
  page_parser::source = source;
  release_attributes();
  between_forms.clear();
  form_seen = false;
  initlexer(inText);
}

void hperror(const char* errmsg) {
  if (page_parser::source != nullptr) {
    TRACE(kTraceError, "HTML Parse: %s in line %d of screen %s: \"%.*s\"\n", errmsg,
          page_parser::lineno, page_parser::source, static_cast<int>(page_parser::errorLength),
          page_parser::errorText);
  } else {
    TRACE(kTraceError, "HTML Parse: %s in line %d: \"%.*s\"\n", errmsg, page_parser::lineno,
          static_cast<int>(page_parser::errorLength), page_parser::errorText);
  }
  // The values on the parser's stack are released by their destructors; the
  // half-read start tag's strings live outside the stack. The forms are
  // among them, so the text after one is no tail of the document either.
  release_attributes();
  page_parser::theDocument->tail.clear();
}

void cleanUnkAttr() {
  char* unknown = attributes.global.unknown;
  if (unknown == nullptr) return;
  attributes.global.unknown = elimws(unknown);
  free(unknown);
  unknown_length = strlen(attributes.global.unknown);
  unknown_capacity = unknown_length + 1;
}
