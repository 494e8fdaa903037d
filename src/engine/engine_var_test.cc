/*
 * Tests the engine_var store: setVar appends non-empty values with '&' and resets on an empty one,
 * and plain names resolve to ":type=checkbox" or ":type=radio" marked names (never submit) in
 * setVar, getVar and delVar. exists, by contrast, matches the exact name. findVar and
 * findVarAndPrint list by plain prefix in byte order, and dumpVars and delVar print traces only
 * under certain debug masks. updateVars reads either a URL-encoded post, stored against the last
 * parsed form's key and refused whole on any unknown field, or a parsed html_document that
 * supplies defaults without overwriting stored values. updateDocument writes stored values back
 * into the page, and secrets are masked in dumps.
 */
#include "engine_var.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "html_form.h"
#include "screen_mgr.h"
#include "text_lines.h"
#include "trace.h"
#include "trace_capture_test_util.h"

namespace {

using Assignments = std::vector<std::pair<std::string, std::string>>;

// Suffixes that mark a variable as a form control of that type. They are appended to "form:field"
// names throughout these tests.
constexpr char kCheckbox[] = ":type=checkbox";
constexpr char kRadio[] = ":type=radio";
constexpr char kSubmit[] = ":type=submit";

// The lines of `text`; fails the test when the last one is not ended.
std::vector<std::string> checked_lines(const std::string& text) {
  // A missing final newline would make split_lines return the last line anyway, so it is checked
  // here instead.
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "unterminated line in: " << text;
  return split_lines(text);
}

// The text of a trace line after its "<time> -- " prefix; fails the test
// when the prefix is malformed.
std::string AfterTimestamp(const std::string& line) {
  // The prefix has a two-digit day, a three-letter month, a four-digit year and a clock time,
  // followed by " -- ".
  static const std::regex kPrefix(R"(^\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} -- (.*)$)");
  std::smatch match;
  if (!std::regex_match(line, match, kPrefix)) {
    ADD_FAILURE() << "not a trace line: " << line;
    return "";
  }
  return match[1];
}

// The assignments are applied in order through setVar, so a second assignment to the same name
// appends to it.
void Store(engine_var* store, const Assignments& assignments) {
  for (const auto& [key, value] : assignments) store->setVar(key, value);
}

TEST(EngineVarTest, NewStoreHoldsOnlyVersion) {
  engine_var store;
  EXPECT_TRUE(store.exists("version"));
  EXPECT_EQ(store.getVar("version"), "KDL 1.0");
  // An empty prefix matches every name. findVar ends each name with a newline, and findVarAndPrint
  // prints "name" = "value" pairs.
  EXPECT_EQ(store.findVar(""), "version\n");
  EXPECT_EQ(store.findVarAndPrint(""), "\"version\" = \"KDL 1.0\"\n");
}

TEST(EngineVarTest, SetVarAppendsNonEmptyValuesAndEmptyValueResets) {
  struct Case {
    const char* name;
    std::vector<std::string> values;  // stored one after the other under "inst:disk"
    std::string expected;
  };
  // Trace of "empty then value replaces": "sda" is stored, "" resets it to empty, and "sdb" then
  // replaces the empty value instead of appending to it. An '&' already inside a value is not
  // escaped, so "a&b" followed by "c" cannot be told apart from three appends.
  const Case cases[] = {
      {"single value", {"sda"}, "sda"},
      {"two values join", {"sda", "sdb"}, "sda&sdb"},
      {"three values join", {"a", "b", "c"}, "a&b&c"},
      {"empty then value replaces", {"sda", "", "sdb"}, "sdb"},
      {"empty empties", {"sda", ""}, ""},
      {"empty on missing creates", {""}, ""},
      {"value with its own ampersand", {"a&b", "c"}, "a&b&c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_var store;
    for (const auto& value : c.values) store.setVar("inst:disk", value);
    EXPECT_TRUE(store.exists("inst:disk"));
    EXPECT_EQ(store.getVar("inst:disk"), c.expected);
  }
}

TEST(EngineVarTest, SettingMarkedNameTakesOverPlainName) {
  struct Case {
    const char* name;
    Assignments before;
    std::string marked;
    std::string value;
    std::string plain;
    bool plain_remains;
    std::string expected;
  };
  // When the plain name exists, its value is moved under the marked name and the new value is
  // appended: "on" then "yes" gives "on&yes". In the last case the marked name already exists, so
  // the unrelated plain name stays.
  const Case cases[] = {
      {"checkbox appends to moved value",
       {{"inst:agree", "on"}},
       std::string("inst:agree") + kCheckbox,
       "yes",
       "inst:agree",
       false,
       "on&yes"},
      {"checkbox emptied after move",
       {{"inst:agree", "on"}},
       std::string("inst:agree") + kCheckbox,
       "",
       "inst:agree",
       false,
       ""},
      {"radio appends to moved value",
       {{"inst:size", "big"}},
       std::string("inst:size") + kRadio,
       "small",
       "inst:size",
       false,
       "big&small"},
      {"no plain variable",
       {},
       std::string("inst:size") + kRadio,
       "small",
       "inst:size",
       false,
       "small"},
      {"marked name already there: plain one stays",
       {{std::string("inst:agree") + kCheckbox, "on"}, {"other:agree", "x"}},
       std::string("inst:agree") + kCheckbox,
       "yes",
       "other:agree",
       true,
       "on&yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_var store;
    Store(&store, c.before);
    store.setVar(c.marked, c.value);
    EXPECT_TRUE(store.exists(c.marked));
    EXPECT_EQ(store.getVar(c.marked), c.expected);
    EXPECT_EQ(store.exists(c.plain), c.plain_remains);
  }
}

TEST(EngineVarTest, SettingPlainNameStoresUnderMarkedName) {
  struct Case {
    const char* name;
    Assignments before;
    std::string key;
    std::string stored_under;
    std::string expected;
  };
  // A plain name resolves to its checkbox marker first, then to its radio marker. A submit marker
  // is never resolved, so "inst:Next" is created as a new plain variable holding just "yes".
  const Case cases[] = {
      {"checkbox",
       {{std::string("inst:agree") + kCheckbox, "on"}},
       "inst:agree",
       std::string("inst:agree") + kCheckbox,
       "on&yes"},
      {"radio",
       {{std::string("inst:size") + kRadio, "big"}},
       "inst:size",
       std::string("inst:size") + kRadio,
       "big&yes"},
      {"checkbox wins over radio",
       {{std::string("inst:b") + kRadio, "r"}, {std::string("inst:b") + kCheckbox, "c"}},
       "inst:b",
       std::string("inst:b") + kCheckbox,
       "c&yes"},
      {"submit marker is not resolved",
       {{std::string("inst:Next") + kSubmit, "Next"}},
       "inst:Next",
       "inst:Next",
       "yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_var store;
    Store(&store, c.before);
    store.setVar(c.key, "yes");
    EXPECT_TRUE(store.exists(c.stored_under));
    EXPECT_EQ(store.getVar(c.stored_under), c.expected);
    if (c.stored_under != c.key) {
      EXPECT_FALSE(store.exists(c.key));
    }
  }
}

TEST(EngineVarTest, GetVarAndDelVarResolvePlainNames) {
  const Assignments contents = {
      {"inst:name", "Ann"},
      {std::string("inst:agree") + kCheckbox, "on"},
      {std::string("inst:size") + kRadio, "big"},
      {std::string("inst:both") + kCheckbox, "cb"},
      {std::string("inst:both") + kRadio, "rb"},
      {std::string("inst:Next") + kSubmit, "Next"},
  };
  struct Case {
    std::string key;
    std::string value;     // getVar
    std::string resolved;  // the name delVar removes; "" when none
    std::string after;     // getVar once that name is gone
  };
  // "inst:both" has both markers: delVar removes the checkbox one, after which getVar resolves to
  // the radio value "rb". Names are case sensitive, and a submit name is neither read nor deleted
  // through its plain name.
  const Case cases[] = {
      {"inst:name", "Ann", "inst:name", ""},
      {"inst:agree", "on", std::string("inst:agree") + kCheckbox, ""},
      {std::string("inst:agree") + kCheckbox, "on", std::string("inst:agree") + kCheckbox, ""},
      {"inst:size", "big", std::string("inst:size") + kRadio, ""},
      {"inst:both", "cb", std::string("inst:both") + kCheckbox, "rb"},
      {"inst:Next", "", "", ""},
      {"inst:missing", "", "", ""},
      {"INST:NAME", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    engine_var store;
    Store(&store, contents);
    EXPECT_EQ(store.getVar(c.key), c.value);

    // The full listing is taken before and after so that a no-op delete and a delete of exactly
    // one variable (one listing line fewer) can both be checked.
    std::string before = store.findVarAndPrint("");
    store.delVar(c.key);
    if (c.resolved.empty()) {
      EXPECT_EQ(store.findVarAndPrint(""), before);
    } else {
      EXPECT_FALSE(store.exists(c.resolved));
      EXPECT_EQ(checked_lines(store.findVarAndPrint("")).size(), checked_lines(before).size() - 1);
      EXPECT_EQ(store.getVar(c.key), c.after);
    }
  }
}

TEST(EngineVarTest, ExistsTestsExactNameOnly) {
  engine_var store;
  store.setVar(std::string("inst:agree") + kCheckbox, "on");
  store.setVar("inst:empty", "");
  struct Case {
    std::string key;
    bool exists;
  };
  // exists does no marker resolution: the plain "inst:agree" is false although getVar would find
  // it.
  const Case cases[] = {
      {std::string("inst:agree") + kCheckbox, true},
      {"inst:agree", false},
      {"inst:empty", true},
      {"inst:", false},
      {"Version", false},
      {"version", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(store.exists(c.key), c.exists);
  }
}

TEST(EngineVarTest, FindVarListsNamesWithoutMarkersInByteOrder) {
  engine_var store;
  Store(&store, {
                    {"inst:name", "Ann \"A\" Lee"},
                    {std::string("inst:agree") + kCheckbox, "on"},
                    {std::string("inst:size") + kRadio, "big"},
                    {std::string("inst:Next") + kSubmit, "Next"},
                    {"inst:Zone", ""},
                    {"inst2:x", "1"},
                    {":global", "g"},
                    {"insta", "z"},
                });
  struct Case {
    std::string key;
    std::string names;
    std::string with_values;
  };
  // The key is a raw prefix, not a whole form name: "inst" also matches "inst2:x" and "insta".
  // Byte order puts '2' before ':', 'Z' before 'a', and ":global" first. Markers are stripped from
  // the listed names, and submit variables never appear.
  const Case cases[] = {
      {"inst:", "inst:Zone\ninst:agree\ninst:name\ninst:size\n",
       "\"inst:Zone\" = \"\"\n\"inst:agree\" = \"on\"\n\"inst:name\" = \"Ann \"A\" Lee\"\n"
       "\"inst:size\" = \"big\"\n"},
      {"inst", "inst2:x\ninst:Zone\ninst:agree\ninst:name\ninst:size\ninsta\n",
       "\"inst2:x\" = \"1\"\n\"inst:Zone\" = \"\"\n\"inst:agree\" = \"on\"\n"
       "\"inst:name\" = \"Ann \"A\" Lee\"\n\"inst:size\" = \"big\"\n\"insta\" = \"z\"\n"},
      {"", ":global\ninst2:x\ninst:Zone\ninst:agree\ninst:name\ninst:size\ninsta\nversion\n",
       "\":global\" = \"g\"\n\"inst2:x\" = \"1\"\n\"inst:Zone\" = \"\"\n\"inst:agree\" = \"on\"\n"
       "\"inst:name\" = \"Ann \"A\" Lee\"\n\"inst:size\" = \"big\"\n\"insta\" = \"z\"\n"
       "\"version\" = \"KDL 1.0\"\n"},
      {":", ":global\n", "\":global\" = \"g\"\n"},
      {"inst:agree", "inst:agree\n", "\"inst:agree\" = \"on\"\n"},
      {"inst:Next", "", ""},
      {"nothing", "", ""},
      {"versions", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(store.findVar(c.key), c.names);
    EXPECT_EQ(store.findVarAndPrint(c.key), c.with_values);
  }
}

TEST(EngineVarTest, DumpVarsTracesEveryVariableInNameOrder) {
  engine_var store;
  Store(&store, {{"b:two", "2"},
                 {"a:one", "1&one"},
                 {std::string("c:box") + kCheckbox, ""},
                 {std::string("c:go") + kSubmit, "Go"}});
  struct Case {
    int mask;
    std::vector<std::string> lines;
  };
  // The masks 0x2 and 0x3, which contain bit 0x2, print every variable. Names keep their markers,
  // submit included, and empty values print as "name = ". The masks 0x1 and 0x1fd print nothing.
  const Case cases[] = {
      {0x2,
       {"a:one = 1&one", "b:two = 2", std::string("c:box") + kCheckbox + " = ",
        std::string("c:go") + kSubmit + " = Go", "version = KDL 1.0"}},
      {0x3,
       {"a:one = 1&one", "b:two = 2", std::string("c:box") + kCheckbox + " = ",
        std::string("c:go") + kSubmit + " = Go", "version = KDL 1.0"}},
      {0x1, {}},
      {0x1fd, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    std::string output;
    {
      ScopedDebug mask(c.mask);
      stdout_capture capture;
      store.dumpVars();
      output = capture.finish();
    }
    std::vector<std::string> texts;
    for (const auto& line : checked_lines(output)) texts.push_back(AfterTimestamp(line));
    EXPECT_EQ(texts, c.lines);
  }
}

TEST(EngineVarTest, DelVarTracesOnlyUnderItsMask) {
  struct Case {
    int mask;
    std::string key;
    std::string text;  // after the signature and line; "" for no line
  };
  const std::string marked = std::string("inst:agree") + kCheckbox;
  // The masks 0x80, 0x100 and 0x180 print one line; 0x3, 0x7f and 0 print none. Deleting a plain
  // name that resolves logs the marked name, and a missing name logs "Not Delete -- <name>".
  const Case cases[] = {
      {0x80, "inst:agree", "Delete " + marked},
      {0x100, "inst:name", "Delete inst:name"},
      {0x180, "inst:gone", "Not Delete -- inst:gone"},
      {0x100, "", "Not Delete -- "},
      {0x3, "inst:name", ""},
      {0x7f, "inst:gone", ""},
      {0x0, "inst:agree", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mask) + " " + c.key);
    engine_var store;
    Store(&store, {{"inst:name", "Ann"}, {marked, "on"}});
    std::string output;
    {
      ScopedDebug mask(c.mask);
      stdout_capture capture;
      store.delVar(c.key);
      output = capture.finish();
    }
    std::vector<std::string> lines = checked_lines(output);
    if (c.text.empty()) {
      EXPECT_TRUE(lines.empty()) << output;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << output;
    std::string text = AfterTimestamp(lines[0]);
    static const std::regex kFunctionLine(R"(^void engine_var::delVar\(.*\) \(\d+\): (.*)$)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, kFunctionLine)) << text;
    EXPECT_EQ(match[1], c.text);
  }
}

TEST(EngineVarTest, ConcurrentAppendsAllArrive) {
  engine_var store;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends its own digit to "shared" 200 times and also touches its own name,
    // mixing reads and listings in so that locking is exercised.
    threads.emplace_back([&store, t] {
      std::string value = std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        store.setVar("shared", value);
        store.setVar("own:" + value, value);
        store.getVar("shared");
        store.findVar("own:");
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::string all = store.getVar("shared");
  std::vector<int> seen(kThreads, 0);
  size_t start = 0;
  // The final value is split on '&'. With start at size + 1 after the last piece, the loop ends.
  // Any lost append would leave one thread's count below 200.
  while (start <= all.size()) {
    size_t end = all.find('&', start);
    if (end == std::string::npos) end = all.size();
    int piece = std::stoi(all.substr(start, end - start));
    ASSERT_GE(piece, 0);
    ASSERT_LT(piece, kThreads);
    ++seen[piece];
    start = end + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], kPerThread) << "thread " << t;
  EXPECT_EQ(store.findVar("own:"), "own:0\nown:1\nown:2\nown:3\n");
}


// Posts go against the key of the form parsed last, which is empty in a new
// store, so the form's variables here are named ":<field>".
TEST(EngineVarTest, UpdateVarsStoresAPostAgainstTheForm) {
  engine_var store;
  store.setVar(":name", "old");
  store.setVar(std::string(":agree") + kCheckbox, "on");
  store.setVar(std::string(":other") + kCheckbox, "on");
  store.setVar(std::string(":size") + kRadio, "small");
  store.setVar(std::string(":next") + kSubmit, "");
  store.setVar(":pick", "");

  // Decoding turns '+' into a space and %21 into its byte. A posted field replaces the stored
  // value instead of appending ("old" becomes "A B!"), but repeated fields in one post are joined
  // with '&'.
  EXPECT_TRUE(store.updateVars("name=A+B%21&size=large&next=Next&pick=one&pick=two&agree=yes"));
  EXPECT_EQ(store.getVar(":name"), "A B!");
  EXPECT_EQ(store.getVar(":size"), "large");
  EXPECT_EQ(store.getVar(":agree"), "yes");
  // Absent from the post: a box left unticked.
  EXPECT_EQ(store.getVar(":other"), "");
  // A multiple select posting two values keeps both, joined as the store
  // joins values.
  EXPECT_EQ(store.getVar(":pick"), "one&two");
  // The submit button's posted value is not stored: its marked variable stays empty.
  EXPECT_EQ(store.getVar(std::string(":next") + kSubmit), "");
}

// A post against a stale page stored the fields before its first unknown
// one (and emptied the form's boxes) before it was refused as a bad post.
TEST(EngineVarTest, RejectedPostChangesNothing) {
  struct Case {
    const char* post;
    bool result;
    const char* a;
    const char* b;
    const char* box;
  };
  const std::vector<Case> cases = {
      {"", true, "0", "0", "on"},
      {"a=1&&noequals&b=2", true, "1", "2", ""},
      {"a=1&stranger=x&b=2", false, "0", "0", "on"},
      {"a=1&b=2&stranger=x", false, "0", "0", "on"},
      {"a=1&Next=Auto&b=2&box=on", true, "1", "2", "on"},
      {"Next=Other", false, "0", "0", "on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.post);
    engine_var store;
    store.setVar(":a", "0");
    store.setVar(":b", "0");
    store.setVar(std::string(":box") + kCheckbox, "on");
    EXPECT_EQ(store.updateVars(c.post), c.result);
    EXPECT_EQ(store.getVar(":a"), c.a);
    EXPECT_EQ(store.getVar(":b"), c.b);
    EXPECT_EQ(store.getVar(":box"), c.box);
  }
}

// Posted text lost its bytes above 127 (UTF-8 names), its tabs and its line
// breaks; a text area's CR LF is kept as one LF.
TEST(EngineVarTest, PostedTextKeepsItsCharacters) {
  engine_var store;
  store.setVar(":name", "");
  store.setVar(":notes", "");
  // Percent escapes give their raw bytes, tabs included. Each %0D%0A pair becomes one line feed,
  // so the three pairs give "one\ntwo\n\n".
  EXPECT_TRUE(store.updateVars("name=J%C3%B6rg+M%C3%BCller%09x&notes=one%0D%0Atwo%0D%0A%0D%0A"));
  EXPECT_EQ(store.getVar(":name"), "J\xc3\xb6rg M\xc3\xbcller\tx");
  EXPECT_EQ(store.getVar(":notes"), "one\ntwo\n\n");
}

TEST(EngineVarTest, SecretsAreMaskedInTheDump) {
  engine_var store;
  store.setVar(":password", "hunter2");
  store.setVar(":user", "ada");
  store.markSecret(":password");
  EXPECT_TRUE(store.isSecret(":password"));
  EXPECT_FALSE(store.isSecret(":user"));
  stdout_capture capture;
  store.dumpVars();
  std::string out = capture.finish();
  // A marked secret prints as eight asterisks in the dump. maskSecrets masks a pair in a post
  // string by its field name alone ("password" for ":password"), and it leaves a piece without '='
  // as it is.
  EXPECT_NE(out.find(" -- :password = ********\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" -- :user = ada\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
  EXPECT_EQ(store.maskSecrets("user=ada&password=hunter2&x"), "user=ada&password=********&x");
}


// A form "net" with a text field, a ticked checkbox without a value and a
// password field, built as the page parser builds it.
html_document* net_page() {
  // Builds one input element through a filled attr_input record, the same way the page parser
  // hands its attributes to setAttr.
  auto input = [](const char* type, const char* name, const char* value, bool checked) {
    attr_input record{};
    record.type = strdup(type);
    record.name = strdup(name);
    record.value = value != nullptr ? strdup(value) : nullptr;
    record.checked = checked;
    auto* item = new html_input();
    item->setAttr(&record);
    return item;
  };
  attr_form form_record{};
  form_record.id = strdup("net");
  auto* form = new html_form();
  form->setAttr(&form_record);
  form->addFormContents(input("text", "host", "h1", false));
  form->addFormContents(input("checkbox", "dhcp", nullptr, true));
  form->addFormContents(input("password", "pw", "s3cret", false));
  form->addFormContents(input("submit", "go", "Next", false));
  auto* doc = new html_document();
  // The document's form pointer takes the form, so deleting the document in delete_page deletes
  // the form with it.
  doc->form.reset(form);
  return doc;
}

void delete_page(html_document* doc) { delete doc; }

TEST(EngineVarTest, ParsedFormGivesDefaultsThatNeverOverwrite) {
  screen_mgr screens;
  screens.addScreen("net.cgi");
  screens.getNext();
  // net.cgi is the current screen. Parsing the page gives it the form's id "net", as the status
  // check below shows.
  engine_var store(&screens);
  store.setVar("net:host", "kept");
  store.setVar("net:dhcp", "");  // a plain name set before the page existed
  html_document* doc = net_page();
  // Defaults from the page never overwrite a stored value: host stays "kept". The earlier plain
  // "net:dhcp" is moved under its checkbox marker, keeping its empty value. The password field's
  // value becomes the default and is marked secret.
  store.updateVars(doc);
  EXPECT_EQ(store.getVar("net:host"), "kept");
  EXPECT_TRUE(store.exists(std::string("net:dhcp") + kCheckbox));
  EXPECT_FALSE(store.exists("net:dhcp"));
  EXPECT_EQ(store.getVar("net:dhcp"), "");
  EXPECT_EQ(store.getVar("net:pw"), "s3cret");
  EXPECT_TRUE(store.isSecret("net:pw"));
  EXPECT_EQ(screens.getStatus(), "* net.cgi (net)\n(none)\n");
  // The store is back in change mode afterwards.
  store.setVar("net:host", "");
  // Setting "" and then "new" yields "new", which shows that setVar resets and appends again after
  // the page was read.
  store.setVar("net:host", "new");
  EXPECT_EQ(store.getVar("net:host"), "new");
  // A post is read against the form's key now.
  EXPECT_TRUE(store.updateVars("host=h2&dhcp=on&go=Next"));
  EXPECT_EQ(store.getVar("net:host"), "h2");
  EXPECT_FALSE(store.updateVars("unknown=1"));
  delete_page(doc);
}

TEST(EngineVarTest, UpdateDocumentShowsStoredValues) {
  engine_var store;
  html_document* doc = net_page();
  store.updateVars(doc);
  // Leaving dhcp out of the post empties it, so the page below shows it without checked.
  // updateDocument also escapes the stored "a<b" as HTML.
  EXPECT_TRUE(store.updateVars("host=a%3Cb&pw=x"));  // dhcp left out: unticked
  store.updateDocument(doc);
  EXPECT_EQ(doc->form->getHTML(),
            "<form id=\"net\">"
            "<input name=\"host\" type=\"text\" value=\"a&lt;b\" />"
            "<input name=\"dhcp\" type=\"checkbox\" />"
            "<input name=\"pw\" type=\"password\" value=\"x\" />"
            "<input name=\"go\" type=\"submit\" value=\"Next\" />"
            "</form>");
  delete_page(doc);
}

// A radio group whose checked button was not its first got the first
// button's empty value as its default, so automation posted nothing for it.
TEST(EngineVarTest, RadioDefaultIsTheCheckedButtonWhereverItStands) {
  auto radio = [](const char* value, bool checked) {
    attr_input record{};
    record.type = strdup("radio");
    record.name = strdup("mode");
    record.value = strdup(value);
    record.checked = checked;
    auto* item = new html_input();
    item->setAttr(&record);
    return item;
  };
  struct Case {
    const char* name;
    bool checked[3];
    const char* stored_before;  // null: no variable yet
    const char* expected;
  };
  // The default is the value of whichever button is checked, wherever it stands in the group, or
  // empty when none is. Any stored value, an empty one included, is kept over the default.
  const Case cases[] = {
      {"first checked", {true, false, false}, nullptr, "static"},
      {"last checked", {false, false, true}, nullptr, "off"},
      {"middle checked", {false, true, false}, nullptr, "dhcp"},
      {"none checked", {false, false, false}, nullptr, ""},
      {"a stored value is kept", {false, false, true}, "static", "static"},
      {"a stored empty value is kept", {false, false, true}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    attr_form form_record{};
    // This form has only a name, and its variables are keyed "f:", as the expected "f:mode" shows.
    form_record.name = strdup("f");
    html_document doc;
    doc.form = std::make_unique<html_form>();
    doc.form->setAttr(&form_record);
    doc.form->addFormContents(radio("static", c.checked[0]));
    doc.form->addFormContents(radio("dhcp", c.checked[1]));
    doc.form->addFormContents(radio("off", c.checked[2]));
    engine_var store;
    if (c.stored_before != nullptr) store.setVar("f:mode", c.stored_before);
    store.updateVars(&doc);
    EXPECT_EQ(store.getVar("f:mode"), c.expected);
    EXPECT_TRUE(store.exists(std::string("f:mode") + kRadio));
  }
}

TEST(EngineVarTest, PageWithoutFormChangesNothing) {
  engine_var store;
  html_document doc;
  // With no form in the page, neither call adds anything, so only "version" is listed.
  store.updateVars(&doc);
  store.updateDocument(&doc);
  EXPECT_EQ(store.findVar(""), "version\n");
}

}  // namespace
