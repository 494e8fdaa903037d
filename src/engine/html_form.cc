/*
 * Implements the form elements of a parsed page: each reports a key and a value for the store,
 * takes a stored value back through putValue, and writes itself out as HTML. Values cross between
 * HTML source and plain text through HTMLtoASCII and ASCIItoHTML, and source_for keeps the page's
 * own spelling when a value is unchanged. Each element owns its attribute record, taken over by
 * setAttr and released in its destructor; forms and selects hold a chain of child items in
 * `contains`. Several values for one name are carried joined by '&'.
 */
#include "html_form.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "html_attrs.h"
#include "html_form_data.h"
#include "text_codec.h"

namespace {

// Letter case is folded for ASCII only: texts are bytes, and the engine's
// locale must not change which type names or values match.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Texts of different length never match, so "on" does not match "on ".
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// False when the attribute was not given.
bool attr_equals_ignoring_case(const char* attr, std::string_view text) {
  // Lets a missing attribute compare unequal to any text without a null check at each use.
  return attr != nullptr && equals_ignoring_case(attr, text);
}

// True when `value` is one of the "&"-separated parts of `values`, ignoring
// case: the store joins the several values of one name that way.
bool among_values(std::string_view values, std::string_view value) {
  // Each part runs up to the next '&' or the end: in "a&B" the value "b" matches the second part;
  // an empty `values` matches only an empty `value`.
  size_t start = 0;
  for (;;) {
    // At the last part `end` is npos, and substr then takes everything from `start` to the end.
    size_t end = values.find('&', start);
    if (equals_ignoring_case(values.substr(start, end - start), value)) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool is_html_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// An option's text as its value: entities decoded, surrounding white space
// trimmed.
std::string text_as_value(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_html_blank(text[begin])) ++begin;
  while (end > begin && is_html_blank(text[end - 1])) --end;
  // For "  Yes &amp; No\n" the result is "Yes & No": trimming is done on the source, before
  // entities are decoded.
  return HTMLtoASCII(text.substr(begin, end - begin));
}

// `value` encoded for HTML source; the source as it stands when it already
// says the same, so that entities the page wrote ("&#39;") are kept.
std::string source_for(std::string value, const char* source) {
  // A value whose source, decoded, equals the new value keeps that source; otherwise the value is
  // encoded afresh.
  if (source != nullptr && HTMLtoASCII(source) == value) return source;
  return ASCIItoHTML(std::move(value));
}

template <typename Record>
void replace_record(Record* own, const Record* record) {
  // A null record leaves the current attributes; handing an element its own record must not free
  // the strings it would then copy.
  if (record == nullptr || record == own) return;
  free_attr_strings(own);
  *own = *record;
}

enum class InputKind { kUnbound, kText, kCheckbox, kRadio, kSubmit, kOther };

// RESET and a missing type give no key; an unrecognised type keeps a key by name but has no value
// and takes none.
InputKind input_kind(const char* type) {
  if (type == nullptr || equals_ignoring_case(type, "RESET")) return InputKind::kUnbound;
  if (equals_ignoring_case(type, "TEXT") || equals_ignoring_case(type, "PASSWORD") ||
      equals_ignoring_case(type, "HIDDEN")) {
    return InputKind::kText;
  }
  if (equals_ignoring_case(type, "CHECKBOX")) return InputKind::kCheckbox;
  if (equals_ignoring_case(type, "RADIO")) return InputKind::kRadio;
  if (equals_ignoring_case(type, "SUBMIT")) return InputKind::kSubmit;
  return InputKind::kOther;
}

}  // namespace

// ---- html_form ----

html_form::~html_form() {
  free_attr_strings(&attributes);
  delete contains;
}

// Built from id, title and name in that order, each through addKey.
std::string html_form::getKey() const {
  std::string key;
  addKey(key, attributes.id);
  addKey(key, attributes.title);
  addKey(key, attributes.name);
  return key;
}

std::string html_form::getValue() const { return ""; }

bool html_form::putValue(std::string) { return false; }

void html_form::setAttr(attr_form* record) { replace_record(&attributes, record); }

// The first item becomes the head of the chain; later ones are attached through the head's
// addItem.
void html_form::addFormContents(html_form_data* item) {
  if (item == nullptr) return;
  if (contains == nullptr) {
    contains = item;
  } else {
    contains->addItem(item);
  }
}

void html_form::appendOwnHTML(std::string* out) const {
  *out += "<form";
  append_attributes(out, attributes);
  *out += '>';
  appendChainHTML(contains, out);
  *out += "</form>";
}

// ---- html_input ----

html_input::~html_input() { free_attr_strings(&attributes); }

std::string html_input::getKey() const {
  std::string key;
  // Checkbox, radio and submit keys add a type marker after the name, unlike text fields of the
  // same name.
  switch (input_kind(attributes.type)) {
    case InputKind::kUnbound:
      return key;
    case InputKind::kCheckbox:
      addKey(key, attributes.name);
      addKey(key, "type=checkbox");
      return key;
    case InputKind::kRadio:
      addKey(key, attributes.name);
      addKey(key, "type=radio");
      return key;
    case InputKind::kSubmit:
      addKey(key, attributes.name);
      addKey(key, "type=submit");
      return key;
    case InputKind::kText:
    case InputKind::kOther:
      addKey(key, attributes.name);
      return key;
  }
  return key;
}

// Text-like inputs yield their decoded value; a box yields its value only while ticked; every
// other type yields "".
std::string html_input::getValue() const {
  switch (input_kind(attributes.type)) {
    case InputKind::kText:
      return attributes.value != nullptr ? HTMLtoASCII(attributes.value) : "";
    case InputKind::kCheckbox:
    case InputKind::kRadio:
      if (!attributes.checked) return "";
      // A browser posts "on" for a ticked box that names no value.
      if (attributes.value == nullptr || attributes.value[0] == '\0') return "on";
      return HTMLtoASCII(attributes.value);
    default:
      return "";
  }
}

bool html_input::putValue(std::string value) {
  switch (input_kind(attributes.type)) {
    case InputKind::kText: {
      // The new text is encoded before the old string is freed, because source_for still compares
      // against it.
      char* encoded = heap_copy(source_for(std::move(value), attributes.value));
      free(attributes.value);
      attributes.value = encoded;
      return true;
    }
    case InputKind::kCheckbox:
    case InputKind::kRadio:
      // An empty value only unticks; it is reported as taken so the caller sees the box handled.
      if (value.empty()) {
        attributes.checked = false;
        return true;
      }
      // Only a matching value ticks a box, so a radio group stores one value
      // and ticks exactly the button that carries it. Boxes of one name store
      // the values of all ticked ones, joined by "&".
      if (equals_ignoring_case("on", value) ||
          (attributes.value != nullptr &&
           (equals_ignoring_case(HTMLtoASCII(attributes.value), value) ||
            (input_kind(attributes.type) == InputKind::kCheckbox &&
             among_values(value, HTMLtoASCII(attributes.value)))))) {
        attributes.checked = true;
        return true;
      }
      // A value that matches neither "on" nor this box leaves its ticked state unchanged.
      return false;
    default:
      return false;
  }
}

bool html_input::isPassword() const {
  return attr_equals_ignoring_case(attributes.type, "PASSWORD");
}

void html_input::setAttr(attr_input* record) { replace_record(&attributes, record); }

void html_input::appendOwnHTML(std::string* out) const {
  *out += "<input";
  append_attributes(out, attributes);
  *out += " />";
}

// ---- html_textarea ----

html_textarea::~html_textarea() { free_attr_strings(&attributes); }

// Only the name: a textarea's text is its value, not part of its key.
std::string html_textarea::getKey() const {
  std::string key;
  addKey(key, attributes.name);
  return key;
}

// `contains` holds the text as HTML source, so it is decoded for the store.
std::string html_textarea::getValue() const { return HTMLtoASCII(contains); }

// Keeps the existing source when it already decodes to `value`, otherwise stores the encoded
// value.
bool html_textarea::putValue(std::string value) {
  contains = source_for(std::move(value), contains.c_str());
  return true;
}

void html_textarea::setAttr(attr_textarea* record) { replace_record(&attributes, record); }

void html_textarea::appendOwnHTML(std::string* out) const {
  *out += "<textarea";
  append_attributes(out, attributes);
  *out += '>';
  *out += contains;
  *out += "</textarea>";
}

// ---- html_select ----

html_select::~html_select() {
  free_attr_strings(&attributes);
  delete contains;
}

std::string html_select::getKey() const {
  std::string key;
  addKey(key, attributes.name);
  return key;
}

// Selected options are joined by '&' in chain order; a single select stops at the first one. Text
// items in the chain yield "" and are skipped.
std::string html_select::getValue() const {
  std::string result;
  for (const html_form_data* item = contains; item != nullptr; item = item->getNext()) {
    std::string value = item->getValue();
    if (value.empty()) continue;
    if (!result.empty()) result += '&';
    result += value;
    if (!attributes.multiple) break;
  }
  if (!result.empty()) return result;
  // Nothing selected: a browser shows, and would post, the first option.
  for (const html_form_data* item = contains; item != nullptr; item = item->getNext()) {
    const auto* option = dynamic_cast<const html_option*>(item);
    if (option != nullptr) return option->optionValue();
  }
  return result;
}

// For a multiple select each selected option is a separate entry; with none selected the fallback
// first option is the only entry.
std::vector<std::string> html_select::getValues() const {
  std::vector<std::string> values;
  if (!attributes.multiple) {
    std::string value = getValue();
    if (!value.empty()) values.push_back(std::move(value));
    return values;
  }
  for (const html_form_data* item = contains; item != nullptr; item = item->getNext()) {
    std::string value = item->getValue();
    if (!value.empty()) values.push_back(std::move(value));
  }
  if (values.empty()) {
    std::string first = getValue();
    if (!first.empty()) values.push_back(std::move(first));
  }
  return values;
}

// Every item is offered the whole value, so an empty value deselects all options and a match
// selects each option carrying it.
bool html_select::putValue(std::string value) {
  bool taken = false;
  for (html_form_data* item = contains; item != nullptr; item = item->getNext()) {
    if (item->putValue(value)) taken = true;
  }
  // Splitting is tried only for a multiple select whose whole value matched nothing: "a&b" then
  // selects the options "a" and "b".
  if (taken || !attributes.multiple || value.find('&') == std::string::npos) return taken;
  // The store joins the choices of a multiple select with "&": each part
  // selects its option (an option whose value holds "&" was tried whole).
  size_t start = 0;
  for (;;) {
    size_t end = value.find('&', start);
    std::string part = value.substr(start, end - start);
    // Empty parts, as from "a&&b", are skipped, since an empty value would deselect every option.
    for (html_form_data* item = contains; item != nullptr && !part.empty();
         item = item->getNext()) {
      if (item->putValue(part)) taken = true;
    }
    if (end == std::string::npos) return taken;
    start = end + 1;
  }
}

void html_select::setAttr(attr_select* record) { replace_record(&attributes, record); }

void html_select::addFormContents(html_form_data* item) {
  if (item == nullptr) return;
  if (contains == nullptr) {
    contains = item;
  } else {
    contains->addItem(item);
  }
}

void html_select::appendOwnHTML(std::string* out) const {
  *out += "<select";
  append_attributes(out, attributes);
  *out += '>';
  appendChainHTML(contains, out);
  *out += "</select>";
}

// ---- html_option ----

html_option::~html_option() { free_attr_strings(&attributes); }

std::string html_option::getKey() const { return ""; }

// An unselected option contributes nothing, which lets the select skip it when joining values.
std::string html_option::getValue() const {
  if (!attributes.selected) return "";
  return optionValue();
}

// Without a value attribute the option's own text, trimmed and decoded, stands for its value.
std::string html_option::optionValue() const {
  return attributes.value != nullptr ? HTMLtoASCII(attributes.value) : text_as_value(contains);
}

bool html_option::putValue(std::string value) {
  if (value.empty()) {
    attributes.selected = false;
    return true;
  }
  // A different value leaves the option's selected state as it was and is reported as not taken.
  bool same = equals_ignoring_case(optionValue(), value);
  if (same) attributes.selected = true;
  return same;
}

void html_option::setAttr(attr_option* record) { replace_record(&attributes, record); }

void html_option::appendOwnHTML(std::string* out) const {
  *out += "<option";
  append_attributes(out, attributes);
  *out += '>';
  *out += contains;
  *out += "</option>";
}

// ---- html_other ----

std::string html_other::getKey() const { return ""; }

std::string html_other::getValue() const { return ""; }

bool html_other::putValue(std::string) { return false; }

void html_other::appendOwnHTML(std::string* out) const { *out += contains; }

// Attaching text to text merges them: the new item's text is appended to this one and the new item
// is freed.
void html_other::attachAsNext(html_form_data* newItem) {
  auto* text = dynamic_cast<html_other*>(newItem);
  if (text == nullptr) {
    html_form_data::attachAsNext(newItem);
    return;
  }
  contains += text->contains;
  // Items that followed the merged text are kept, not destroyed with it.
  next = text->next;
  text->next = nullptr;
  delete text;
}
