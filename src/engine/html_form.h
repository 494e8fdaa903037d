// The form document model: one parsed screen page as the engine keeps it
// between parsing (page parser), filling and reading (variable store) and
// writing it back as HTML.
//
// A page is split into the text before its form, the form and the text after
// it (html_document). The form is a chain of items (html_form_data): the
// elements that carry data (input, textarea, select with its options) and
// plain-text items holding everything else verbatim, tags included.
//
// Common to every element below:
// - A new element has a zeroed attribute record, no content chain and empty
//   text. It owns its record and the strings in it, and frees them when it is
//   destroyed or when setAttr replaces the record.
// - setAttr(record) frees the strings of the element's record and takes over
//   a copy of `record`, string pointers included: afterwards the element owns
//   those strings and the caller must neither free them nor give them to
//   another element. A null `record`, or the element's own record, changes
//   nothing. getAttr() returns the element's own record (owned by it, valid
//   while it lives); a caller may change its fields under the same rules.
// - Text fields (`contains` of textarea, option and plain text) and the value
//   of text inputs hold text as written in HTML source, entities included;
//   getValue decodes with HTMLtoASCII and putValue encodes with ASCIItoHTML.
// - Type names and values are compared ignoring ASCII letter case.
// - getHTML writes attributes as ` name="text"`, the text exactly as held,
//   leaving out null ones; the names are lower case whatever the page used;
//   a non-empty `unknown` follows the named attributes after one space. End
//   tags are always written and an input always ends with " />".
#ifndef KDL_ENGINE_HTML_FORM_H_
#define KDL_ENGINE_HTML_FORM_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "html_attrs.h"
#include "html_form_data.h"

// A form: its attributes and the chain of its body.
// HTML: <form id title name method action unknown>body</form>
class html_form : public html_form_data {
 public:
  html_form() = default;
  // Frees the record and destroys the body chain (and the successors).
  ~html_form() override;

  // id, title and name joined by ":", absent ones skipped ("" for none).
  std::string getKey() const override;
  // A form has no value: always "".
  std::string getValue() const override;
  // A form takes no value: always false, nothing changes.
  bool putValue(std::string value) override;

  void setAttr(attr_form* record);
  attr_form* getAttr() { return &attributes; }
  const attr_form* getAttr() const { return &attributes; }

  // Appends `item` (and its chain) to the body, which takes ownership: it
  // becomes the first item of an empty body, otherwise it is added with
  // addItem on the first item. A null `item` is ignored.
  void addFormContents(html_form_data* item);
  // The first item of the body (owned by the form), or null.
  html_form_data* getContents() const { return contains; }

 protected:
  void appendOwnHTML(std::string* out) const override;

 private:
  html_form_data* contains = nullptr;
  attr_form attributes{};
};

// One input element.
// HTML: <input id title name type value[ checked] unknown />
//
// Its kind follows `type`:
// - none, or RESET: key ""; never read or filled (getValue "", putValue
//   false).
// - TEXT, PASSWORD, HIDDEN: key is the name. getValue: `value` decoded, ""
//   when null. putValue(v): `value` becomes v encoded, or stays as it
//   is when it already decodes to v (entities the page wrote are kept); true.
// - CHECKBOX, RADIO: key is the name and ":type=checkbox" or ":type=radio"
//   (just "type=..." without a name). getValue: when checked, `value`
//   decoded, or "on" when it is null or empty; otherwise "". putValue(v):
//   "" unticks (true); "on", or a v equal to `value` decoded, ticks (true);
//   so does, for a checkbox, a v of several values joined by "&" of which
//   one is `value` decoded (the boxes of one name post each ticked value);
//   anything else changes nothing (false).
// - SUBMIT: key is the name and ":type=submit" ("type=submit" without a
//   name); never read or filled.
// - any other: key is the name; never read or filled.
class html_input : public html_form_data {
 public:
  html_input() = default;
  ~html_input() override;

  std::string getKey() const override;
  std::string getValue() const override;
  bool putValue(std::string value) override;

  // True when `type` is PASSWORD: the value is a secret that must not be
  // written to any log.
  bool isPassword() const;

  void setAttr(attr_input* record);
  attr_input* getAttr() { return &attributes; }
  const attr_input* getAttr() const { return &attributes; }

 protected:
  void appendOwnHTML(std::string* out) const override;

 private:
  attr_input attributes{};
};

// A text area and its text.
// HTML: <textarea id title name unknown>text</textarea>
// Key: the name. getValue: the text decoded. putValue(v): the text becomes
// v encoded (or stays when it already decodes to v); true.
class html_textarea : public html_form_data {
 public:
  html_textarea() = default;
  ~html_textarea() override;

  std::string getKey() const override;
  std::string getValue() const override;
  bool putValue(std::string value) override;

  void setAttr(attr_textarea* record);
  attr_textarea* getAttr() { return &attributes; }
  const attr_textarea* getAttr() const { return &attributes; }

  // Replaces the text (held as HTML source) by `text`.
  void addStringContents(std::string text) { contains = std::move(text); }
  // A copy of the text as held.
  std::string getContents() const { return contains; }

 protected:
  void appendOwnHTML(std::string* out) const override;

 private:
  attr_textarea attributes{};
  std::string contains;
};

// A selection list: its attributes and the chain of its content (options and
// the white space between them).
// HTML: <select id title name[ multiple] unknown>content</select>
// Key: the name.
// getValue: the values of the content items in order; without `multiple`
//   the first non-empty one, with it all non-empty ones joined by "&". When
//   none is non-empty, the first option's value (html_option::optionValue);
//   "" without any option.
// putValue(v): putValue(v) on every content item, none skipped; true when at
//   least one took it. When none did and the select is `multiple`, each
//   "&"-separated part of v is put on every item in the same way, so that
//   the joined choices of a multiple select are all selected again.
class html_select : public html_form_data {
 public:
  html_select() = default;
  // Frees the record and destroys the content chain (and the successors).
  ~html_select() override;

  std::string getKey() const override;
  std::string getValue() const override;
  bool putValue(std::string value) override;

  // The values a browser posts for this select, each on its own: with
  // `multiple`, that of every selected option in page order; otherwise
  // getValue() alone. When nothing is selected, getValue() (the first
  // option); empty only when that is "".
  std::vector<std::string> getValues() const;

  void setAttr(attr_select* record);
  attr_select* getAttr() { return &attributes; }
  const attr_select* getAttr() const { return &attributes; }

  // As html_form::addFormContents, for the content chain.
  void addFormContents(html_form_data* item);
  // The first content item (owned by the select), or null.
  html_form_data* getContents() const { return contains; }

 protected:
  void appendOwnHTML(std::string* out) const override;

 private:
  attr_select attributes{};
  html_form_data* contains = nullptr;
};

// One option of a select, bound through its select.
// HTML: <option id title label value[ selected] unknown>text</option>
// Key: always "".
// getValue: when selected, optionValue(); otherwise "".
// putValue(v): "" unselects (true). Otherwise v is compared with
//   optionValue(): equal selects (true); different changes nothing (false).
class html_option : public html_form_data {
 public:
  html_option() = default;
  ~html_option() override;

  std::string getKey() const override;
  std::string getValue() const override;
  bool putValue(std::string value) override;

  // The value the option stands for, selected or not: `value` decoded, or,
  // without a value attribute, its text decoded with the surrounding white
  // space trimmed (as HTML defines it).
  std::string optionValue() const;

  void setAttr(attr_option* record);
  attr_option* getAttr() { return &attributes; }
  const attr_option* getAttr() const { return &attributes; }

  // Replaces the text (held as HTML source) by `text`.
  void addStringContents(std::string text) { contains = std::move(text); }
  // A copy of the text as held.
  std::string getContents() const { return contains; }

 protected:
  void appendOwnHTML(std::string* out) const override;

 private:
  attr_option attributes{};
  std::string contains;
};

// Any other text inside a form, tags and comments included, written back
// verbatim. Key "", value "", takes no value.
//
// Appending plain text to a chain that ends in plain text merges: with
// addItem, an html_other that arrives when this item is the last of its chain
// has its text appended to this item's text and is destroyed (the items that
// followed it, if any, follow this item instead). Consecutive plain-text
// items of a chain thus become one.
class html_other : public html_form_data {
 public:
  html_other() = default;
  explicit html_other(std::string text) : contains(std::move(text)) {}

  std::string getKey() const override;
  std::string getValue() const override;
  bool putValue(std::string value) override;

  // Replaces the text by `text`.
  void addStringContents(std::string text) { contains = std::move(text); }
  // A copy of the text.
  std::string getContents() const { return contains; }

 protected:
  void appendOwnHTML(std::string* out) const override;
  void attachAsNext(html_form_data* newItem) override;

 private:
  std::string contains;
};

// One parsed page. The document owns its form: whoever fills the document
// (the page-flow controller) resets the form, deleting the old tree, before
// parsing a new page into it.
struct html_document {
  html_document() = default;
  html_document(const html_document&) = delete;
  html_document& operator=(const html_document&) = delete;

  std::string head;                 // all text before the form's start tag
  std::unique_ptr<html_form> form;  // null when the page has no form
  std::string tail;                 // all text after the form's end tag
};

#endif  // KDL_ENGINE_HTML_FORM_H_
