#include "html_parser_state.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "html_attrs.h"
#include "text_codec.h"

namespace {

// An attribute value as the record holds it: without its quotes. A value in
// single quotes may hold double quotes, which are written back between double
// quotes, so they are kept as the entity.
char* attribute_value(page_text text) {
  std::string_view value(text.data, text.size);
  bool single_quoted = value.size() > 1 && value.front() == '\'' && value.back() == '\'';
  if (!single_quoted) {
    // As elimq: a leading double quote goes with the last character.
    if (value.size() > 1 && value.front() == '"') value = value.substr(1, value.size() - 2);
    return heap_copy(value);
  }
  std::string escaped;
  for (char c : value.substr(1, value.size() - 2)) {
    if (c == '"') {
      escaped += "&quot;";
    } else {
      escaped += c;
    }
  }
  return heap_copy(escaped);
}

}  // namespace

page_parse_context::page_parse_context(html_document* document, const char* text,
                                       const char* source)
    : theDocument(document), source(source), page(text), page_size(strlen(text)) {
  initlexer(*this);
}

page_parse_context::~page_parse_context() {
  release_attributes();
  destroylexer(*this);
}

page_text page_parse_context::join(page_text a, page_text b) {
  if (b.size == 0) return a;
  if (a.size == 0) return b;
  // Pieces read one after another lie side by side in the page.
  if (a.data + a.size == b.data) return page_text{a.data, a.size + b.size};
  std::string& joined = joined_.emplace_back(a.data, a.size);
  joined.append(b.data, b.size);
  return page_text{joined.data(), joined.size()};
}

void page_parse_context::forget_attributes() {
  attributes = attrs{};
  attr_kind = record_kind::global;
  unknown_.clear();
  has_unknown_ = false;
}

void page_parse_context::release_attributes() {
  switch (attr_kind) {
    case record_kind::global:
      free_attr_strings(&attributes.global);
      break;
    case record_kind::form:
      free_attr_strings(&attributes.form);
      break;
    case record_kind::input:
      free_attr_strings(&attributes.input);
      break;
    case record_kind::textarea:
      free_attr_strings(&attributes.textarea);
      break;
    case record_kind::select:
      free_attr_strings(&attributes.select);
      break;
    case record_kind::option:
      free_attr_strings(&attributes.option);
      break;
  }
  forget_attributes();
}

void page_parse_context::set_field(char** field, page_text value, record_kind kind) {
  if (kind != record_kind::global) attr_kind = kind;
  free(*field);
  *field = attribute_value(value);
}

void page_parse_context::set_flag(bool* flag, record_kind kind) {
  attr_kind = kind;
  *flag = true;
}

void page_parse_context::append_unknown(page_text text) {
  unknown_.append(text.data, text.size);
  has_unknown_ = true;
}

void page_parse_context::cleanUnkAttr() {
  if (!has_unknown_) return;
  free(attributes.global.unknown);
  attributes.global.unknown = elimws(unknown_.c_str());
}
