/*
 * Tests the form document model through its public interface only. Small builders make elements
 * the way the parser does: each string of a record is a fresh heap copy, handed over with setAttr.
 * Table-driven tests then check the markup getHTML writes, keys, getValue and putValue for each
 * element kind, appending and plain-text merging in chains, and what destroying a document, form,
 * select or chain frees. Chains of a hundred thousand items are built, written and destroyed on a
 * thread with a small stack. Every test destroys each item it builds by deleting the head of its
 * chain.
 */
#include "html_form.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "html_attrs.h"
#include "html_form_data.h"

namespace {

// Heap copies as the parser makes them; null stays null.
char* dup(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

// Designated initializers leave unnamed fields null or false, so the record holds null for them;
// getHTML then leaves the attribute out and getKey treats it as absent.
struct InputSpec {
  const char* type = nullptr;
  const char* name = nullptr;
  const char* value = nullptr;
  bool checked = false;
  const char* unknown = nullptr;
  const char* id = nullptr;
  const char* title = nullptr;
};

html_input* make_input(const InputSpec& spec) {
  // The braces fill the record by position in the order these tests rely on: id, title, unknown,
  // type, name, value, checked. Each string is copied to the heap, so the element can free it.
  attr_input record{dup(spec.id),   dup(spec.title), dup(spec.unknown), dup(spec.type),
                    dup(spec.name), dup(spec.value), spec.checked};
  auto* input = new html_input;
  // The input takes over the record's string pointers; the local record then goes out of scope
  // without freeing them, because they now belong to the input.
  input->setAttr(&record);
  return input;
}

struct OptionSpec {
  const char* value = nullptr;
  // The option's text is held as HTML source. Without a value attribute it is also the option's
  // value, decoded and trimmed.
  std::string text = "";
  bool selected = false;
  const char* label = nullptr;
  const char* unknown = nullptr;
};

html_option* make_option(const OptionSpec& spec) {
  // Positional order id, title, unknown, selected, label, value; id and title are always left null
  // here.
  attr_option record{nullptr,       nullptr,         dup(spec.unknown),
                     spec.selected, dup(spec.label), dup(spec.value)};
  auto* option = new html_option;
  option->setAttr(&record);
  option->addStringContents(spec.text);
  return option;
}

// A select named `name` holding `options` with a line feed between them, as
// a page usually lays them out.
html_select* make_select(const char* name, bool multiple, const std::vector<OptionSpec>& options) {
  // Positional order id, title, unknown, name, multiple.
  attr_select record{nullptr, nullptr, nullptr, dup(name), multiple};
  auto* select = new html_select;
  select->setAttr(&record);
  for (const auto& spec : options) {
    // The line feed follows an option, not plain text, so it is never merged; two options give
    // four content items: "\n", option, "\n", option.
    select->addFormContents(new html_other("\n"));
    select->addFormContents(make_option(spec));
  }
  return select;
}

html_textarea* make_textarea(const char* name, const char* unknown, std::string text) {
  // Positional order id, title, unknown, name; the text is set separately as HTML source.
  attr_textarea record{nullptr, nullptr, dup(unknown), dup(name)};
  auto* area = new html_textarea;
  area->setAttr(&record);
  area->addStringContents(std::move(text));
  return area;
}

html_form* make_form(const char* id, const char* title, const char* name) {
  // Positional order id, title, unknown, action, method, name; method and action stay null and
  // tests that need them set them through getAttr.
  attr_form record{dup(id), dup(title), nullptr, nullptr, nullptr, dup(name)};
  auto* form = new html_form;
  form->setAttr(&record);
  return form;
}

// Counts items by following getNext; zero for a null first item, so an empty body or content chain
// gives 0.
size_t chain_length(const html_form_data* first) {
  size_t length = 0;
  for (const html_form_data* item = first; item != nullptr; item = item->getNext()) ++length;
  return length;
}

// An item that counts its own destruction, for checking what a chain frees.
class counted_item : public html_form_data {
 public:
  // `destroyed` points at a counter owned by the test, which must outlive every item built with
  // it.
  explicit counted_item(int* destroyed) : destroyed_(destroyed) {}
  // Adds one per destruction, so after deleting a chain head the counter equals the number of
  // items the chain freed.
  ~counted_item() override { ++*destroyed_; }
  std::string getKey() const override { return ""; }
  std::string getValue() const override { return ""; }
  bool putValue(std::string) override { return false; }

 protected:
  // One character per item, so the length of getHTML equals the number of items in the chain.
  void appendOwnHTML(std::string* out) const override { *out += '.'; }

 private:
  int* destroyed_;
};

// Runs `work` on a thread whose stack is far smaller than a recursion over
// the long chains below would need (at least tens of bytes per item).
void run_on_small_stack(const std::function<void()>& work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 512 * 1024 = 524288 bytes. Over 100000 items, even 10 bytes per recursive frame would need
  // about 1000000 bytes, nearly twice this.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to a plain function pointer, which is what pthread_create
  // needs; `arg` carries the address of `work`.
  auto entry = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // pthread_create takes a non-const void pointer; `entry` only calls the function through it and
  // never changes it.
  ASSERT_EQ(pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&work)), 0);
  // Joining before returning keeps `work`, and the caller's variables it captures by reference,
  // alive for the whole run of the thread.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

// Long enough that recursing once per item would overflow the small stack above.
constexpr int kLongChain = 100000;

// ---- writing HTML ----

TEST(GetHtmlTest, WritesEachElementWithAttributesInFixedOrder) {
  // `what` labels the case in failure output through SCOPED_TRACE; `make` returns a new item that
  // the loop below owns.
  struct Case {
    const char* what;
    std::function<html_form_data*()> make;
    std::string expected;
  };
  // The expected strings fix the order of attributes for each kind: input writes id, title, name,
  // type, value, checked, then unknown; option writes id, title, label, value, selected, then
  // unknown.
  const Case cases[] = {
      {"text input keeps its unknown text after the named attributes",
       [] { return make_input({.type = "text", .name = "x", .unknown = "size=\"20\""}); },
       "<input name=\"x\" type=\"text\" size=\"20\" />"},
      {"every input attribute",
       [] {
         // Every field set at once shows the full order, with `checked` as a bare word and the
         // unknown text last, before " />".
         return make_input({.type = "checkbox",
                            .name = "n",
                            .value = "v",
                            .checked = true,
                            .unknown = "class=\"c\"",
                            .id = "i",
                            .title = "t"});
       },
       "<input id=\"i\" title=\"t\" name=\"n\" type=\"checkbox\" value=\"v\" checked class=\"c\" "
       "/>"},
      {"stored strings are written as held",
       [] { return make_input({.type = "TEXT", .name = "Mixed", .value = "a&amp;b"}); },
       "<input name=\"Mixed\" type=\"TEXT\" value=\"a&amp;b\" />"},
      {"empty input", [] { return new html_input; }, "<input />"},
      {"empty unknown text is left out", [] { return make_input({.name = "n", .unknown = ""}); },
       "<input name=\"n\" />"},
      {"empty value is still written", [] { return make_input({.name = "n", .value = ""}); },
       "<input name=\"n\" value=\"\" />"},
      {"textarea", [] { return make_textarea("t", "rows=\"3\"", "a &amp; b\n"); },
       "<textarea name=\"t\" rows=\"3\">a &amp; b\n</textarea>"},
      {"empty textarea still gets its end tag", [] { return new html_textarea; },
       "<textarea></textarea>"},
      {"select with options",
       [] {
         // A multiple select of two options; the line-feed items are written verbatim between the
         // options, and text "B\n" keeps its line feed inside the option.
         return make_select("s", true,
                            {{.value = "a", .text = "A", .selected = true}, {.text = "B\n"}});
       },
       "<select name=\"s\" multiple>\n<option value=\"a\" selected>A</option>\n<option>B\n"
       "</option></select>"},
      {"option attributes",
       [] {
         return make_option(
             {.value = "v", .text = "T", .selected = true, .label = "L", .unknown = "class=o"});
       },
       "<option label=\"L\" value=\"v\" selected class=o>T</option>"},
      {"plain text verbatim", [] { return new html_other("<p>Hi</P> <!-- c -->"); },
       "<p>Hi</P> <!-- c -->"},
      {"form without body items",
       [] {
         auto* form = make_form("f", "T", "N");
         // Strings put into the record through getAttr belong to the form from then on and are
         // freed with it, under the same rules as setAttr.
         attr_form* record = form->getAttr();
         record->method = strdup("post");
         record->action = strdup("/cgi");
         record->unknown = strdup("enctype=x");
         return form;
       },
       "<form id=\"f\" title=\"T\" name=\"N\" method=\"post\" action=\"/cgi\" enctype=x></form>"},
      {"empty form", [] { return new html_form; }, "<form></form>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The item is deleted through the base pointer, which relies on the virtual destructor to free
    // each concrete record.
    std::unique_ptr<html_form_data> item(c.make());
    EXPECT_EQ(item->getHTML(), c.expected);
  }
}

TEST(GetHtmlTest, FormWritesItsBodyThenItsSuccessors) {
  std::unique_ptr<html_form> form(make_form(nullptr, nullptr, "f"));
  // Plain text, an input, then plain text: the input stops merging, so the body has three items.
  form->addFormContents(new html_other("\n<p>Name: "));
  form->addFormContents(make_input({.type = "text", .name = "who"}));
  form->addFormContents(new html_other("</p>\n"));
  // addItem on the form appends to the form's own chain, not its body, so " after" is written
  // after "</form>".
  form->addItem(new html_other(" after"));  // a successor of the form itself
  // The form writes its start tag, its whole body and its end tag, then each successor in order.
  EXPECT_EQ(form->getHTML(),
            "<form name=\"f\">\n<p>Name: <input name=\"who\" type=\"text\" /></p>\n</form> after");
  // Writing from a later item gives the rest of the chain only.
  EXPECT_EQ(form->getContents()->getNext()->getHTML(),
            "<input name=\"who\" type=\"text\" />"
            "</p>\n");
}

// ---- keys ----

TEST(GetKeyTest, NamesTheBoundVariable) {
  // Each case builds one element and checks its key; type names are matched ignoring case, and the
  // key always uses the lower-case type name.
  struct Case {
    const char* what;
    std::function<html_form_data*()> make;
    std::string expected;
  };
  // Form keys join id, title and name with ":" in that order, skipping null parts, so id "s1" and
  // name "net" give "s1:net".
  const Case cases[] = {
      {"form with name only", [] { return make_form(nullptr, nullptr, "net"); }, "net"},
      {"form with id and name", [] { return make_form("s1", nullptr, "net"); }, "s1:net"},
      {"form with all three", [] { return make_form("s1", "Network", "net"); }, "s1:Network:net"},
      {"form without any", [] { return make_form(nullptr, nullptr, nullptr); }, ""},
      {"input without type", [] { return make_input({.name = "x"}); }, ""},
      {"reset input", [] { return make_input({.type = "reset", .name = "x"}); }, ""},
      {"RESET input", [] { return make_input({.type = "RESET", .name = "x"}); }, ""},
      {"text input", [] { return make_input({.type = "Text", .name = "host"}); }, "host"},
      {"password input", [] { return make_input({.type = "password", .name = "pw"}); }, "pw"},
      {"hidden input", [] { return make_input({.type = "hidden", .name = "h"}); }, "h"},
      {"checkbox", [] { return make_input({.type = "CheckBox", .name = "c"}); }, "c:type=checkbox"},
      {"radio", [] { return make_input({.type = "RADIO", .name = "r"}); }, "r:type=radio"},
      {"submit", [] { return make_input({.type = "submit", .name = "Next"}); }, "Next:type=submit"},
      {"unnamed submit", [] { return make_input({.type = "submit"}); }, "type=submit"},
      {"other input type", [] { return make_input({.type = "button", .name = "b"}); }, "b"},
      {"unnamed text input", [] { return make_input({.type = "text"}); }, ""},
      {"textarea", [] { return make_textarea("notes", nullptr, ""); }, "notes"},
      {"select", [] { return make_select("pick", false, {}); }, "pick"},
      {"option", [] { return make_option({.value = "v", .text = "t", .selected = true}); }, ""},
      {"plain text", [] { return new html_other("text"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<html_form_data> item(c.make());
    EXPECT_EQ(item->getKey(), c.expected);
  }
}

TEST(AddKeyTest, JoinsPartsWithColons) {
  struct Case {
    std::string key;
    const char* value;
    std::string expected;
  };
  // A non-empty key gets a ":" even for an empty value ("a" gives "a:"), while an empty key stays
  // empty ("" gives ""); a null value never changes the key.
  const Case cases[] = {
      {"", nullptr, ""}, {"a", nullptr, "a"}, {"", "b", "b"},
      {"a", "b", "a:b"}, {"a", "", "a:"},     {"", "", ""},
  };
  for (const auto& c : cases) {
    // `value` may be null, so "(null)" is printed instead to keep the trace string valid.
    SCOPED_TRACE(c.key + " + " + (c.value ? c.value : "(null)"));
    std::string key = c.key;
    html_form_data::addKey(key, c.value);
    EXPECT_EQ(key, c.expected);
  }
}

// ---- values of inputs ----

TEST(InputValueTest, GetValueFollowsTheType) {
  struct Case {
    InputSpec spec;
    std::string expected;
  };
  // "&amp;amp;" decodes once, to "&amp;". An unknown entity and a final "&amp" without a semicolon
  // are kept as written.
  const Case cases[] = {
      {{.type = "text", .name = "n", .value = "a &lt;b&gt; &amp;amp; &quot;q&quot;"},
       "a <b> &amp; \"q\""},
      {{.type = "text", .name = "n", .value = "O&#39;Brien &eacute;&#xe9;&nbsp;&unknown; &amp"},
       "O'Brien \xc3\xa9\xc3\xa9\xc2\xa0&unknown; &amp"},
      {{.type = "TEXT", .name = "n"}, ""},
      {{.type = "password", .name = "n", .value = "s3cret"}, "s3cret"},
      {{.type = "Hidden", .name = "n", .value = "h"}, "h"},
      {{.type = "checkbox", .name = "n", .checked = true}, "on"},
      {{.type = "checkbox", .name = "n", .value = "", .checked = true}, "on"},
      {{.type = "checkbox", .name = "n", .value = "yes&amp;no", .checked = true}, "yes&no"},
      {{.type = "checkbox", .name = "n", .value = "yes"}, ""},
      {{.type = "radio", .name = "n", .value = "b", .checked = true}, "b"},
      {{.type = "radio", .name = "n", .value = "b"}, ""},
      {{.name = "n", .value = "no type"}, ""},
      {{.type = "reset", .name = "n", .value = "Reset"}, ""},
      {{.type = "submit", .name = "n", .value = "Next"}, ""},
      {{.type = "button", .name = "n", .value = "Go"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.spec.type ? c.spec.type : "(no type)") + " " +
                 (c.spec.value ? c.spec.value : "(no value)"));
    std::unique_ptr<html_input> input(make_input(c.spec));
    EXPECT_EQ(input->getValue(), c.expected);
  }
}

TEST(InputValueTest, PutValueFollowsTheType) {
  struct Case {
    InputSpec spec;
    std::string put;
    bool taken;
    // Null means the record must have no value attribute after the put, not an empty one.
    const char* value_after;  // null: no value attribute
    bool checked_after;
  };
  // Text-like inputs always take the put and store it encoded, so "<a & b>" becomes "&lt;a &amp;
  // b&gt;".
  const Case cases[] = {
      // Text-like inputs store the text encoded.
      {{.type = "text", .value = "old"}, "<a & b>", true, "&lt;a &amp; b&gt;", false},
      {{.type = "text"}, "", true, "", false},
      {{.type = "PASSWORD"}, "p\"w", true, "p&quot;w", false},
      {{.type = "hidden", .value = "x"}, "y", true, "y", false},
      // Checkboxes and radio buttons only ever switch their flag.
      {{.type = "checkbox", .checked = true}, "", true, nullptr, false},
      {{.type = "checkbox"}, "on", true, nullptr, true},
      {{.type = "checkbox"}, "ON", true, nullptr, true},
      {{.type = "checkbox", .value = "yes"}, "on", true, "yes", true},
      {{.type = "checkbox", .value = "yes"}, "YES", true, "yes", true},
      {{.type = "checkbox"}, "yes", false, nullptr, false},
      {{.type = "checkbox", .checked = true}, "off", false, nullptr, true},
      {{.type = "radio", .value = "b"}, "b", true, "b", true},
      {{.type = "radio", .value = "b", .checked = true}, "a", false, "b", true},
      {{.type = "radio", .value = "a&amp;b"}, "a&b", true, "a&amp;b", true},  // decoded
      {{.type = "radio", .value = "a&amp;b"}, "a&amp;b", false, "a&amp;b", false},
      {{.type = "radio", .value = "a"}, "a&b", false, "a", false},
      // The boxes of one name store every ticked value joined by "&".
      {{.type = "checkbox", .value = "b"}, "a&b", true, "b", true},
      {{.type = "checkbox", .value = "c"}, "a&b", false, "c", false},
      // Entities as the page wrote them stay when the value is unchanged.
      {{.type = "text", .value = "O&#39;Brien"}, "O'Brien", true, "O&#39;Brien", false},
      {{.type = "text", .value = "O&#39;Brien"}, "O'Brian", true, "O'Brian", false},
      // Everything else takes nothing.
      {{.value = "v"}, "new", false, "v", false},
      {{.type = "reset", .value = "v"}, "new", false, "v", false},
      {{.type = "submit", .value = "Next"}, "new", false, "Next", false},
      {{.type = "image", .value = "v"}, "new", false, "v", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.spec.type ? c.spec.type : "(no type)") + " <- " + c.put);
    std::unique_ptr<html_input> input(make_input(c.spec));
    // Both the returned flag and the record afterwards are checked, because a refused put must
    // also leave value and checked untouched.
    EXPECT_EQ(input->putValue(c.put), c.taken);
    const attr_input* record = input->getAttr();
    if (c.value_after == nullptr) {
      EXPECT_EQ(record->value, nullptr);
    } else {
      ASSERT_NE(record->value, nullptr);
      EXPECT_STREQ(record->value, c.value_after);
    }
    EXPECT_EQ(record->checked, c.checked_after);
  }
}

TEST(InputValueTest, TextSurvivesPutAndGet) {
  // Each text must read back exactly after a put, the empty one included.
  const std::string texts[] = {"a < b & c", "\"quoted\" 'single'", "x>y", ""};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    std::unique_ptr<html_input> input(make_input({.type = "text", .name = "t"}));
    ASSERT_TRUE(input->putValue(text));
    EXPECT_EQ(input->getValue(), text);
  }
}

TEST(InputValueTest, IsPasswordIgnoresCaseAndNothingElse) {
  struct Case {
    const char* type;
    bool expected;
  };
  // Only the exact word matches, in any letter case; null, "" and "passwords" do not count as
  // password.
  const Case cases[] = {{"password", true}, {"PASSWORD", true}, {"PassWord", true},
                        {"text", false},    {nullptr, false},   {"passwords", false},
                        {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type ? c.type : "(null)");
    std::unique_ptr<html_input> input(make_input({.type = c.type, .name = "p"}));
    EXPECT_EQ(input->isPassword(), c.expected);
  }
}

// ---- textarea ----

TEST(TextareaValueTest, DecodesAndEncodesItsText) {
  // The held "&amp;amp;" reads as "&amp;"; putting that back leaves the text as it was, because it
  // already decodes to the same value.
  std::unique_ptr<html_textarea> area(make_textarea("t", nullptr, "1 &lt; 2\n&amp;amp;"));
  EXPECT_EQ(area->getValue(), "1 < 2\n&amp;");
  EXPECT_TRUE(area->putValue("1 < 2\n&amp;"));
  EXPECT_EQ(area->getContents(), "1 &lt; 2\n&amp;amp;");
  // New text is encoded: ">" becomes "&gt;", the double quote "&quot;" and "&" "&amp;".
  EXPECT_TRUE(area->putValue("x > \"y\" & z"));
  EXPECT_EQ(area->getContents(), "x &gt; &quot;y&quot; &amp; z");
  EXPECT_EQ(area->getValue(), "x > \"y\" & z");
  // An empty text still writes both tags, with nothing between them.
  EXPECT_TRUE(area->putValue(""));
  EXPECT_EQ(area->getHTML(), "<textarea name=\"t\"></textarea>");
}

// ---- select and options ----

TEST(SelectValueTest, GetValueReadsTheSelectedOptions) {
  struct Case {
    const char* what;
    bool multiple;
    std::vector<OptionSpec> options;
    std::string expected;
  };
  // Without `multiple` the first selected non-empty value wins even when later options are marked
  // too; with it all such values are joined in page order.
  const Case cases[] = {
      {"single select, one selected",
       false,
       {{.value = "a", .text = "A"}, {.value = "b", .text = "B", .selected = true}},
       "b"},
      {"single select marked twice gives the first",
       false,
       {{.value = "a", .text = "A", .selected = true},
        {.value = "b", .text = "B"},
        {.value = "c", .text = "C", .selected = true}},
       "a"},
      {"multiple select joins in page order",
       true,
       {{.value = "a", .text = "A", .selected = true},
        {.value = "b", .text = "B"},
        {.value = "c", .text = "C", .selected = true}},
       "a&c"},
      {"nothing selected gives the first option",
       false,
       {{.value = "a", .text = "A"}, {.value = "b", .text = "B"}},
       "a"},
      {"nothing selected in a multiple select also gives the first option",
       true,
       {{.value = "a", .text = "A"}, {.value = "b", .text = "B"}},
       "a"},
      // An option without a value attribute has its text as value as HTML
      // defines it: entities decoded, surrounding white space trimmed.
      {"first option without value gives its text decoded and trimmed",
       false,
       {{.text = " One &amp; two\n"}, {.value = "b", .text = "B"}},
       "One & two"},
      {"selected option without value gives its text without its line end",
       false,
       {{.text = "A"}, {.text = "Two\r\n", .selected = true}},
       "Two"},
      {"values are decoded", false, {{.value = "x&lt;y", .text = "X", .selected = true}}, "x<y"},
      {"a selected option with an empty value is passed over",
       false,
       {{.value = "", .text = "none", .selected = true}, {.value = "b", .selected = true}},
       "b"},
      {"no options", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The line-feed items make_select adds read "" and are passed over like empty values.
    std::unique_ptr<html_select> select(make_select("s", c.multiple, c.options));
    EXPECT_EQ(select->getValue(), c.expected);
  }
}

TEST(SelectValueTest, PutValueReachesEveryOption) {
  std::unique_ptr<html_select> select(make_select(
      "s", true,
      {{.value = "a", .text = "A", .selected = true}, {.value = "b", .text = "B"}, {.text = "C"}}));
  // Every option takes "" and is unselected; the line-feed items decline it, but one taker is
  // enough for true.
  EXPECT_TRUE(select->putValue(""));   // white space items decline, options take it
  EXPECT_EQ(select->getValue(), "a");  // nothing selected: the first option
  // The first content item is the line feed, so its successor is option "a", now unselected.
  EXPECT_EQ(select->getContents()->getNext()->getValue(), "");  // the option "a" is unselected

  // "B" matches value "b" ignoring case. Other options decline and keep their state, so in this
  // multiple select both "b" and the later "C" stay selected.
  EXPECT_TRUE(select->putValue("B"));  // ignoring case
  EXPECT_TRUE(select->putValue("c"));  // matched against the text of an option without value
  // Option C has no value attribute, so its value is its text "C", joined after "b" in page order.
  EXPECT_EQ(select->getValue(), "b&C");
  // No option takes "zzz", and splitting on "&" yields only "zzz" itself, so the put is refused
  // and the selection is unchanged, as the markup below shows.
  EXPECT_FALSE(select->putValue("zzz"));
  EXPECT_EQ(select->getHTML(),
            "<select name=\"s\" multiple>\n<option value=\"a\">A</option>\n"
            "<option value=\"b\" selected>B</option>\n<option selected>C</option></select>");
}

// A multiple select's choices, stored joined by "&", selected no option when
// the page was shown again.
TEST(SelectValueTest, MultipleSelectShowsEveryStoredChoice) {
  struct Case {
    const char* what;
    bool multiple;
    std::string put;
    bool taken;
    std::string value_after;
    std::vector<std::string> values_after;  // getValues: what a browser would post
  };
  const Case cases[] = {
      {"both choices", true, "b&c", true, "b&c", {"b", "c"}},
      {"an unknown part is passed over", true, "x&c", true, "c", {"c"}},
      {"empty parts are passed over", true, "&b&&", true, "b", {"b"}},
      {"an option whose value holds & is taken whole", true, "a&z", true, "a&z", {"a&z"}},
      {"a single select takes no joined value", false, "b&c", false, "a&z", {"a&z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first option's value "a&amp;z" decodes to "a&z", which holds the separator itself.
    std::unique_ptr<html_select> select(
        make_select("s", c.multiple, {{.value = "a&amp;z"}, {.value = "b"}, {.value = "c"}}));
    // Clears every selection, so each case starts with nothing selected.
    select->putValue("");
    // "a&z" matches the first option whole, so the split is never tried; "&b&&" yields the parts
    // "b" and three empty ones, which match nothing.
    EXPECT_EQ(select->putValue(c.put), c.taken);
    EXPECT_EQ(select->getValue(), c.value_after);
    // getValues lists the selected values one by one, while getValue joins them with "&", so "b&c"
    // becomes {"b", "c"}.
    EXPECT_EQ(select->getValues(), c.values_after);
  }
}

TEST(OptionValueTest, PutValueComparesWithTheDecodedValue) {
  struct Case {
    OptionSpec spec;
    std::string put;
    bool taken;
    bool selected_after;
  };
  // The put is compared with the decoded value ignoring case, but is not decoded itself, so
  // "A&AMP;B" does not match "a&b".
  const Case cases[] = {
      {{.value = "a", .selected = true}, "", true, false},
      {{.value = "a"}, "A", true, true},
      {{.value = "a", .selected = true}, "b", false, true},
      // An option without a value, written "<option>beta" and a line break,
      // was not selected again after the user picked it.
      {{.value = "a&amp;b"}, "a&b", true, true},
      {{.value = "a&amp;b"}, "A&AMP;B", false, false},
      {{.text = "Two\n"}, "two", true, true},
      {{.text = "Two\n"}, "Two\n", false, false},
      {{.text = " Caf&eacute; "}, "caf\xc3\xa9", true, true},
      {{.value = "", .text = "T"}, "T", false, false},  // an empty value is still a value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.put);
    std::unique_ptr<html_option> option(make_option(c.spec));
    EXPECT_EQ(option->putValue(c.put), c.taken);
    EXPECT_EQ(option->getAttr()->selected, c.selected_after);
  }
}

TEST(OtherAndFormValueTest, HoldNoValue) {
  // Plain text and a form neither give nor take a value, and a refused put leaves their content
  // and markup unchanged.
  std::unique_ptr<html_other> other(new html_other("text"));
  EXPECT_EQ(other->getValue(), "");
  EXPECT_FALSE(other->putValue("x"));
  EXPECT_EQ(other->getContents(), "text");
  std::unique_ptr<html_form> form(make_form("f", nullptr, "n"));
  EXPECT_EQ(form->getValue(), "");
  EXPECT_FALSE(form->putValue("x"));
  EXPECT_EQ(form->getHTML(), "<form id=\"f\" name=\"n\"></form>");
}

// ---- chains: appending and merging ----

TEST(AddItemTest, MergesPlainTextAppendedAfterPlainText) {
  std::unique_ptr<html_form_data> first(new html_other("a"));
  // Each text is appended while the item is the last of its chain, so it is merged into it and the
  // chain stays one item, "abc".
  first->addItem(new html_other("b"));
  first->addItem(new html_other("c"));
  EXPECT_EQ(chain_length(first.get()), 1u);
  EXPECT_EQ(static_cast<html_other*>(first.get())->getContents(), "abc");

  // The input ends merging; "d" becomes a new item after it and "e" is merged into "d", giving
  // three items; null is ignored.
  first->addItem(make_input({.type = "text", .name = "x"}));
  first->addItem(new html_other("d"));
  first->addItem(new html_other("e"));
  first->addItem(nullptr);
  EXPECT_EQ(chain_length(first.get()), 3u);
  EXPECT_EQ(first->getHTML(), "abc<input name=\"x\" type=\"text\" />de");
}

TEST(AddItemTest, OnlyTheLastItemDecides) {
  // Plain text added to a chain whose last item is an input is not merged
  // with earlier plain text.
  std::unique_ptr<html_form_data> first(new html_other("a"));
  first->addItem(make_input({.type = "text", .name = "x"}));
  html_form_data* input = first->getNext();
  // Appending from the input reaches the end of the chain, which is the input itself, so "b"
  // becomes a new item after it.
  input->addItem(new html_other("b"));  // appending from the middle reaches the end
  // From `first`, the end is "b", which is plain text, so "c" is merged into it, giving "bc" and
  // three items.
  first->addItem(new html_other("c"));
  EXPECT_EQ(chain_length(first.get()), 3u);
  EXPECT_EQ(first->getHTML(), "a<input name=\"x\" type=\"text\" />bc");
}

TEST(AddItemTest, MergingKeepsTheItemsThatFollowedTheMergedText) {
  std::unique_ptr<html_form_data> first(new html_other("a"));
  auto* appended = new html_other("b");
  // `appended` carries its own chain: "b", an input, "c".
  appended->addItem(make_input({.type = "text", .name = "x"}));
  appended->addItem(new html_other("c"));
  // "b" is merged into "a" and destroyed, and the input and "c" that followed it now follow "ab".
  first->addItem(appended);
  EXPECT_EQ(chain_length(first.get()), 3u);
  EXPECT_EQ(first->getHTML(), "ab<input name=\"x\" type=\"text\" />c");
}

TEST(AddFormContentsTest, BuildsTheBodyAndMergesItsText) {
  std::unique_ptr<html_form> form(make_form(nullptr, nullptr, "f"));
  // A null item leaves the body empty rather than creating an item.
  form->addFormContents(nullptr);
  EXPECT_EQ(form->getContents(), nullptr);
  // The first text becomes the body's first item, and the next two are merged into it.
  form->addFormContents(new html_other("<b>"));
  form->addFormContents(new html_other("Hi"));
  form->addFormContents(new html_other("</b>"));
  ASSERT_NE(form->getContents(), nullptr);
  EXPECT_EQ(chain_length(form->getContents()), 1u);
  EXPECT_EQ(form->getHTML(), "<form name=\"f\"><b>Hi</b></form>");

  std::unique_ptr<html_select> select(make_select("s", false, {}));
  select->addFormContents(nullptr);
  EXPECT_EQ(select->getContents(), nullptr);
}

// ---- attribute records and ownership ----

TEST(SetAttrTest, ReplacesAndFreesTheOldRecord) {
  std::unique_ptr<html_input> input(make_input({.type = "text", .name = "old", .value = "1"}));
  // Positional order id, title, unknown, type, name, value, checked; the replacement has no value
  // attribute.
  attr_input replacement{nullptr, nullptr, nullptr, strdup("radio"), strdup("new"), nullptr, true};
  input->setAttr(&replacement);  // the old strings must be freed (checked under ASan)
  EXPECT_STREQ(input->getAttr()->name, "new");
  // Equal pointers show that the strings were taken over rather than copied.
  EXPECT_EQ(input->getAttr()->name, replacement.name);  // pointers are taken over
  EXPECT_EQ(input->getAttr()->value, nullptr);
  EXPECT_TRUE(input->getAttr()->checked);

  // Neither a null record nor the element's own record may change or free anything; the name and
  // key stay as set before.
  input->setAttr(nullptr);
  input->setAttr(input->getAttr());
  EXPECT_STREQ(input->getAttr()->name, "new");
  EXPECT_EQ(input->getKey(), "new:type=radio");
}

TEST(SetAttrTest, EveryElementReplacesItsRecord) {
  // Each record is set twice; the first set of strings must be released.
  std::unique_ptr<html_form> form(new html_form);
  std::unique_ptr<html_textarea> area(new html_textarea);
  std::unique_ptr<html_select> select(new html_select);
  std::unique_ptr<html_option> option(new html_option);
  // The second round must free the strings the first round handed over.
  for (int round = 0; round < 2; ++round) {
    attr_form f{strdup("i"), strdup("t"), strdup("u"), strdup("a"), strdup("m"), strdup("n")};
    form->setAttr(&f);
    attr_textarea t{strdup("i"), strdup("t"), strdup("u"), strdup("n")};
    area->setAttr(&t);
    attr_select s{strdup("i"), strdup("t"), strdup("u"), strdup("n"), true};
    select->setAttr(&s);
    attr_option o{strdup("i"), strdup("t"), strdup("u"), true, strdup("l"), strdup("v")};
    option->setAttr(&o);
  }
  form->setAttr(nullptr);
  area->setAttr(nullptr);
  select->setAttr(nullptr);
  option->setAttr(nullptr);
  // Method is written before action, although the record holds action first.
  EXPECT_EQ(form->getHTML(),
            "<form id=\"i\" title=\"t\" name=\"n\" method=\"m\" action=\"a\" u></form>");
  EXPECT_EQ(area->getHTML(), "<textarea id=\"i\" title=\"t\" name=\"n\" u></textarea>");
  EXPECT_EQ(select->getHTML(), "<select id=\"i\" title=\"t\" name=\"n\" multiple u></select>");
  EXPECT_EQ(option->getHTML(),
            "<option id=\"i\" title=\"t\" label=\"l\" value=\"v\" selected u></option>");
}

TEST(FreeAttrStringsTest, ReleasesAHalfReadRecord) {
  // `attrs` is zero-initialized, so every field starts null or false.
  attrs record{};
  record.input.type = strdup("text");
  record.global.unknown = strdup("size=3");  // the common fields overlay every member
  record.input.checked = true;
  // The test expects every string of the record to be released and nulled, and `checked` cleared,
  // including fields set through the other member.
  free_attr_strings(&record.input);
  EXPECT_EQ(record.input.type, nullptr);
  EXPECT_EQ(record.global.unknown, nullptr);
  EXPECT_FALSE(record.input.checked);
}

TEST(OwnershipTest, DestroyingTheFirstItemDestroysTheChain) {
  int destroyed = 0;
  auto* first = new counted_item(&destroyed);
  // One first item plus nine appended gives ten items, so ten dots and a count of ten.
  for (int i = 0; i < 9; ++i) first->addItem(new counted_item(&destroyed));
  EXPECT_EQ(first->getHTML(), "..........");
  delete first;
  EXPECT_EQ(destroyed, 10);
}

TEST(OwnershipTest, FormAndSelectOwnTheirContentChains) {
  int destroyed = 0;
  // The select's content is a line feed and an option, then a counted item after them.
  auto* select = make_select("s", false, {{.value = "a"}});
  select->addFormContents(new counted_item(&destroyed));
  auto* form = make_form(nullptr, nullptr, "f");
  form->addFormContents(new counted_item(&destroyed));
  // The select goes into the form's body after one counted item, and another counted item follows
  // the form itself.
  form->addFormContents(select);
  form->addItem(new counted_item(&destroyed));
  // Deleting the form frees its body, the select's content chain inside it and its successor:
  // three counted items in all.
  delete form;
  EXPECT_EQ(destroyed, 3);
}

// The document owns its form: a reset before the next page deletes the old
// tree, and the last one goes with the document.
TEST(OwnershipTest, DocumentOwnsItsForm) {
  int destroyed = 0;
  {
    html_document document;
    EXPECT_EQ(document.form, nullptr);
    EXPECT_TRUE(document.head.empty());
    EXPECT_TRUE(document.tail.empty());
    document.head = "<html>";
    // The document owns the form, which owns one counted item.
    document.form.reset(make_form(nullptr, nullptr, "f"));
    document.form->addFormContents(new counted_item(&destroyed));
    document.tail = "</html>";
    EXPECT_EQ(document.head + document.form->getHTML() + document.tail,
              "<html><form name=\"f\">.</form></html>");
    // Replacing the form deletes the old tree, so its counted item is destroyed at once.
    document.form.reset(make_form(nullptr, nullptr, "g"));
    EXPECT_EQ(destroyed, 1);
    document.form->addFormContents(new counted_item(&destroyed));
  }
  // Leaving the scope destroys the document and with it the second form and its item.
  EXPECT_EQ(destroyed, 2);
}

// ---- long chains ----

TEST(LongChainTest, TextAlternatingWithInputsIsWrittenAndDestroyedOnASmallStack) {
  std::string html;
  std::string expected = "<form name=\"big\">";
  // Each number gives one paragraph and one input, in the same order as they are added below.
  for (int i = 0; i < kLongChain; ++i) {
    expected += "<p>" + std::to_string(i) + "</p>";
    expected += "<input name=\"f" + std::to_string(i) + "\" type=\"text\" />";
  }
  expected += "</form>";
  size_t body_items = 0;
  // Building, writing and deleting all run on the small stack; results come out through the
  // captured references.
  run_on_small_stack([&] {
    auto* form = make_form(nullptr, nullptr, "big");
    for (int i = 0; i < kLongChain; ++i) {
      // Text and inputs alternate, so nothing merges and the body holds 2 * kLongChain items.
      form->addFormContents(new html_other("<p>" + std::to_string(i) + "</p>"));
      std::string name = "f" + std::to_string(i);
      form->addFormContents(make_input({.type = "text", .name = name.c_str()}));
    }
    body_items = chain_length(form->getContents());
    html = form->getHTML();
    delete form;
  });
  EXPECT_EQ(body_items, 2u * kLongChain);
  // Comparing sizes first reports a length mismatch plainly before the full comparison.
  EXPECT_EQ(html.size(), expected.size());
  EXPECT_EQ(html, expected);
}

TEST(LongChainTest, InputsAloneAreWrittenAndDestroyedOnASmallStack) {
  std::string html;
  run_on_small_stack([&] {
    html_form_data* first = make_input({.type = "checkbox", .name = "c", .checked = true});
    for (int i = 1; i < kLongChain; ++i) {
      // Every append starts from the end the previous append found, so building stays linear.
      first->addItem(make_input({.type = "checkbox", .name = "c", .checked = true}));
    }
    html = first->getHTML();
    delete first;
  });
  const std::string one = "<input name=\"c\" type=\"checkbox\" checked />";
  // Each input writes the same markup, so the output is checked piece by piece at multiples of its
  // length.
  ASSERT_EQ(html.size(), one.size() * kLongChain);
  for (size_t at = 0; at < html.size(); at += one.size()) {
    ASSERT_EQ(html.compare(at, one.size(), one), 0) << "at " << at;
  }
}

TEST(LongChainTest, SelectWithManyOptionsIsReadWrittenAndDestroyedOnASmallStack) {
  std::string html;
  std::string value;
  bool taken = false;
  run_on_small_stack([&] {
    auto* select = make_select("s", true, {});
    for (int i = 0; i < kLongChain; ++i) {
      std::string v = std::to_string(i);
      // Options are added without line-feed items, so the content chain holds exactly kLongChain
      // options.
      select->addFormContents(make_option({.value = v.c_str(), .text = v}));
    }
    // The put reaches every option; only the last one takes it, so getValue gives that value
    // alone.
    taken = select->putValue(std::to_string(kLongChain - 1));
    value = select->getValue();
    html = select->getHTML();
    delete select;
  });
  EXPECT_TRUE(taken);
  EXPECT_EQ(value, std::to_string(kLongChain - 1));
  std::string expected = "<select name=\"s\" multiple>";
  for (int i = 0; i < kLongChain; ++i) {
    std::string v = std::to_string(i);
    // Only the last option carries " selected" in the expected markup.
    expected += "<option value=\"" + v + "\"" + (i == kLongChain - 1 ? " selected" : "") + ">" + v +
                "</option>";
  }
  expected += "</select>";
  EXPECT_EQ(html, expected);
}

TEST(LongChainTest, EveryItemOfALongChainIsDestroyed) {
  int destroyed = 0;
  run_on_small_stack([&] {
    auto* first = new counted_item(&destroyed);
    for (int i = 1; i < kLongChain; ++i) first->addItem(new counted_item(&destroyed));
    // Deleting the head must destroy every item exactly once, with no recursion.
    delete first;
  });
  EXPECT_EQ(destroyed, kLongChain);
}

}  // namespace
