// The pages installer authors really write (tests/pages/, also the page
// parser fuzzer's seeds): each parses, every field is filled from the store,
// and all text outside the fields is byte-identical after the rebuild.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine_var.h"
#include "gtest/gtest.h"
#include "html_form.h"
#include "html_parser.h"
#include "trace.h"

namespace {

std::string ReadPage(const std::string& name) {
  std::ifstream in(std::string(KDL_PAGE_CORPUS) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool IsFieldName(const std::string& page, size_t at, const char* name) {
  size_t n = strlen(name);
  if (page.size() < at + n + 1) return false;
  for (size_t i = 0; i < n; ++i) {
    if (tolower(static_cast<unsigned char>(page[at + i])) != name[i]) return false;
  }
  char after = page[at + n];
  return after == ' ' || after == '\t' || after == '\n' || after == '\r' || after == '>' ||
         after == '/';
}

// `page` without the markup of its fields: the start and end tags of form,
// input, select, option and textarea, and the text inside a textarea (its
// value). What is left is the text the engine must not touch.
std::string WithoutFields(const std::string& page) {
  static const char* const kFields[] = {"form", "input", "select", "option", "textarea"};
  std::string out;
  bool in_textarea = false;
  for (size_t i = 0; i < page.size();) {
    const char* field = nullptr;
    size_t name_at = i + (i + 1 < page.size() && page[i + 1] == '/' ? 2 : 1);
    if (page[i] == '<') {
      for (const char* name : kFields) {
        if (IsFieldName(page, name_at, name)) field = name;
      }
    }
    if (field == nullptr) {
      if (!in_textarea) out += page[i];
      ++i;
      continue;
    }
    if (strcmp(field, "textarea") == 0) in_textarea = name_at == i + 1;
    char quote = 0;
    for (; i < page.size(); ++i) {
      if (quote != 0) {
        if (page[i] == quote) quote = 0;
      } else if (page[i] == '"' || page[i] == '\'') {
        quote = page[i];
      } else if (page[i] == '>') {
        break;
      }
    }
    ++i;
  }
  return out;
}

struct Field {
  std::string name;  // form key ":" item key
  html_form_data* item;
};

std::vector<html_form*> Forms(const html_document& doc) {
  std::vector<html_form*> forms;
  for (html_form_data* item = doc.form.get(); item != nullptr; item = item->getNext()) {
    if (auto* form = dynamic_cast<html_form*>(item)) forms.push_back(form);
  }
  return forms;
}

std::vector<Field> BoundFields(const html_document& doc) {
  std::vector<Field> fields;
  for (html_form* form : Forms(doc)) {
    for (html_form_data* item = form->getContents(); item != nullptr; item = item->getNext()) {
      if (!item->getKey().empty()) fields.push_back({form->getKey() + ":" + item->getKey(), item});
    }
  }
  return fields;
}

bool HasType(html_form_data* item, const char* type) {
  auto* input = dynamic_cast<html_input*>(item);
  return input != nullptr && input->getAttr()->type != nullptr &&
         strcasecmp(input->getAttr()->type, type) == 0;
}

// A value for the field that differs from what the page shows, or "" when
// the field takes none (a submit button, a select without options).
std::string ValueToStore(const Field& field, int n) {
  if (auto* select = dynamic_cast<html_select*>(field.item)) {
    std::string last;
    for (html_form_data* item = select->getContents(); item != nullptr; item = item->getNext()) {
      if (auto* option = dynamic_cast<html_option*>(item)) last = option->optionValue();
    }
    return last;
  }
  if (HasType(field.item, "submit")) return "";
  if (HasType(field.item, "checkbox") || HasType(field.item, "radio")) {
    const char* value = static_cast<html_input*>(field.item)->getAttr()->value;
    return value != nullptr ? value : "on";
  }
  return "J\xc3\xb6rg & <M\xc3\xbcller> \"" + std::to_string(n) + "\"\tend";
}

// Parses `page`, fills every field from a store holding values other than
// the page's, and checks the three promises.
void ExpectRoundTrip(const std::string& page, size_t bound_fields, size_t forms) {
  html_document doc;
  initparser(&doc, page.c_str());
  ASSERT_EQ(hpparse(), 0);
  ASSERT_NE(doc.form, nullptr);
  EXPECT_EQ(Forms(doc).size(), forms);
  std::vector<Field> fields = BoundFields(doc);
  EXPECT_EQ(fields.size(), bound_fields);

  engine_var store;
  std::map<std::string, std::string> stored;
  int n = 0;
  for (const Field& field : fields) {
    if (stored.count(field.name) != 0) continue;  // a radio group: its first button's value
    std::string value = ValueToStore(field, ++n);
    if (value.empty()) continue;
    stored[field.name] = value;
    store.replaceVar(field.name, value);
  }
  store.updateVars(&doc);
  store.updateDocument(&doc);

  // Every field shows the stored value (a radio group through the one
  // button that is checked).
  std::map<std::string, std::string> shown;
  for (const Field& field : fields) {
    std::string value = field.item->getValue();
    if (!value.empty()) shown[field.name] += value;
  }
  for (const auto& [name, value] : stored) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shown[name], value);
  }

  std::string rebuilt = doc.head + doc.form->getHTML() + doc.tail;
  EXPECT_EQ(WithoutFields(rebuilt), WithoutFields(page));
  EXPECT_EQ(page.compare(0, doc.head.size(), doc.head), 0);
}

TEST(PageCorpus, EveryPageRoundTrips) {
  debug = 1;  // parse errors would show
  struct Case {
    const char* file;
    size_t bound_fields;
    size_t forms;
  };
  const Case cases[] = {
      {"bootstrap.html", 7, 1},    {"script_in_form.html", 4, 1}, {"omitted_end_tags.html", 4, 1},
      {"empty_select.html", 4, 1}, {"two_forms.html", 4, 2},      {"comments.html", 3, 1},
      {"entities.html", 5, 1},     {"crlf.html", 4, 1},           {"upper_case.html", 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string page = ReadPage(c.file);
    ASSERT_FALSE(page.empty()) << "missing fixture";
    ExpectRoundTrip(page, c.bound_fields, c.forms);
  }
}

// The fixtures' fields written out again once parsed, to the byte where no
// value changed: what the browser gets for a page whose values are the
// store's already.
TEST(PageCorpus, FieldsWithUnchangedValuesKeepTheirText) {
  html_document doc;
  std::string page = ReadPage("entities.html");
  initparser(&doc, page.c_str());
  ASSERT_EQ(hpparse(), 0);
  ASSERT_NE(doc.form, nullptr);
  engine_var store;
  store.updateVars(&doc);
  store.updateDocument(&doc);
  std::string form = doc.form->getHTML();
  // Entities as the page wrote them, not encoded again ("&amp;#39;").
  EXPECT_NE(form.find("value=\"Ren&eacute;e O&#39;Brien\""), std::string::npos) << form;
  EXPECT_NE(form.find("value=\"Fish &amp; chips &#x2014; &quot;always&quot;\""), std::string::npos)
      << form;
  EXPECT_NE(form.find(">Caf&eacute; &lt;open&gt; &amp; &#8364;5</textarea>"), std::string::npos)
      << form;
  EXPECT_EQ(store.getVar("owner:owner"),
            "Ren\xc3\xa9"
            "e O'Brien");
  EXPECT_EQ(store.getVar("owner:city"), "Z\xc3\xbcrich");
}

// A page of about 2 MB: one form with thousands of fields of every kind.
TEST(PageCorpus, TwoMegabytePage) {
  std::string page = "Content-type: text/html\n\n<html><body>\n<form name=\"big\">\n";
  size_t fields = 0;
  for (int i = 0; page.size() < (2u << 20); ++i) {
    const std::string n = std::to_string(i);
    page += "<div class=\"form-group\"><label for=\"input" + n + "\">Field " + n +
            "</label>\n<input type=\"text\" class=\"form-control\" id=\"input" + n + "\" name=\"t" +
            n + "\" value=\"v&#39;" + n + "\"></div>\n<select name=\"s" + n +
            "\"><option>one<option value=\"2\">two</select>\n" + "<!-- field " + n +
            " -->\n<input type=\"checkbox\" name=\"c" + n +
            "\" checked><span class=\"option-label\">on</span>\n<textarea name=\"a" + n +
            "\">x &amp; y</textarea>\n";
    fields += 4;
  }
  page += "</form>\n</body></html>\n";
  ExpectRoundTrip(page, fields, 1);
}

}  // namespace
