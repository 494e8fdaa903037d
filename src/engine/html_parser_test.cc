/*
 * Tests for the page parser: pages go through parse_page or through initparser and hpparse, and
 * each test compares what the document ends up with against fixed texts. Parse runs one parse with
 * standard output caught, then reads back the head, the form as getHTML writes it, and the tail.
 * EdgeCases feeds a table of Case rows through Parse and strips the time stamps from error trace
 * lines before comparing. Further tests check the items and their keys and values, filling from an
 * engine_var store, the release of a half-read tag after an error, parses on two threads, line
 * numbering per parse, and a form with 100000 inputs.
 */
#include "html_parser.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_var.h"
#include "gtest/gtest.h"
#include "html_form.h"
#include "html_parser_state.h"
#include "stdout_capture.h"

namespace {

// What a parse left: its result, the document's three parts (the form as
// written back) and what went to standard output meanwhile.
struct Parsed {
  // Starts at -1, which is none of the results parse_page returns (0, 1 or 2), so a Parsed whose
  // parse never wrote it fails every comparison.
  int result = -1;
  std::string head;
  // Kept apart from `form` so that a page whose document has a null form is told apart from one
  // whose form writes back as text; `form` stays empty in the first case.
  bool has_form = false;
  std::string form;
  std::string tail;
  // Everything written to standard output during the parse: the trace lines of parse errors, time
  // stamps included, and the characters no scanner pattern accepted.
  std::string out;
};

// Parses `page` into a fresh document, with standard output (where the
// trace log and unmatched characters go) caught in a temporary file.
Parsed Parse(const std::string& page) {
  Parsed parsed;
  // Declared outside the capture block because its parts are read after the capture has ended.
  html_document doc;
  {
    // The capture lasts only for this block, so output of the comparisons below is not caught.
    stdout_capture caught;
    initparser(&doc, page.c_str());
    parsed.result = hpparse();
    // Flushed before finish so that output still in the stdio buffer reaches the caught file;
    // without it a trace line could be missing from `out` and show up on the terminal later.
    fflush(stdout);
    parsed.out = caught.finish();
  }

  parsed.head = doc.head;
  parsed.has_form = doc.form != nullptr;
  // getHTML is called only on a form that exists; a failed or form-less parse leaves `form` empty.
  if (doc.form != nullptr) parsed.form = doc.form->getHTML();
  parsed.tail = doc.tail;
  return parsed;
}

// The trace line of a parse error, without its time stamp.
std::string ErrorLine(int line, const std::string& token) {
  return " -- HTML Parse: syntax error in line " + std::to_string(line) + ": \"" + token + "\"\n";
}

// An installer screen as the screen programs print them: capitals, unquoted
// values, comments inside and outside the form, every kind of field.
const char kNetworkPage[] =
    "Content-type: text/html\n"
    "\n"
    "<html>\n"
    "<head><title>Network</title></head>\n"
    "<!-- a <form> in a comment stays in the head -->\n"
    "<body>\n"
    "<h1>Network settings</h1>\n"
    "<FORM ACTION=\"/cgi-bin/gateway\" METHOD=post id=net NAME=\"network\">\n"
    "<p>Host name: <input type=\"text\" name=\"host\" value=\"kdl-target\" size=\"20\"></p>\n"
    "<p>Password: <INPUT TYPE=password NAME=rootpw VALUE=\"\"></p>\n"
    "<input type=hidden name=step value=3>\n"
    "<!-- <input type=\"text\" name=\"ghost\"> -->\n"
    "<input type=\"checkbox\" name=\"dhcp\" checked> Use DHCP<br>\n"
    "<input type=\"radio\" name=\"mode\" value=\"static\"> Static\n"
    "<input type=\"radio\" name=\"mode\" value=\"auto\" CHECKED> Auto\n"
    "<select name=\"iface\">\n"
    "<option value=\"eth0\" selected>First port\n"
    "<option value=\"eth1\">Second port</option>\n"
    "</select>\n"
    "<SELECT NAME=\"services\" MULTIPLE size=3>\n"
    "  <option>ssh</option>\n"
    "  <OPTION SELECTED>http</OPTION>\n"
    "</SELECT>\n"
    "<textarea name=\"motd\" rows=3>Welcome &amp; enjoy</textarea>\n"
    "<input type=\"submit\" name=\"Next\" value=\"Next\">\n"
    "</FORM>\n"
    "<p>Footer</p>\n"
    "</body>\n"
    "</html>\n";

// Everything before the FORM start tag, including the comment that holds "<form>": a form start
// inside a comment outside the form does not begin a form.
const char kNetworkHead[] =
    "Content-type: text/html\n"
    "\n"
    "<html>\n"
    "<head><title>Network</title></head>\n"
    "<!-- a <form> in a comment stays in the head -->\n"
    "<body>\n"
    "<h1>Network settings</h1>\n";

// The form as getHTML writes it back: element and attribute names in lower case, known values
// quoted and in a fixed order (id, name, method, action; name, type, value, size), inputs closed
// by " /", unknown attributes such as rows=3 kept as written, and an option without end tag given
// "</option>" after its text, line feed included.
const char kNetworkForm[] =
    "<form id=\"net\" name=\"network\" method=\"post\" action=\"/cgi-bin/gateway\">\n"
    "<p>Host name: <input name=\"host\" type=\"text\" value=\"kdl-target\" size=\"20\" /></p>\n"
    "<p>Password: <input name=\"rootpw\" type=\"password\" value=\"\" /></p>\n"
    "<input name=\"step\" type=\"hidden\" value=\"3\" />\n"
    "<!-- <input type=\"text\" name=\"ghost\"> -->\n"
    "<input name=\"dhcp\" type=\"checkbox\" checked /> Use DHCP<br>\n"
    "<input name=\"mode\" type=\"radio\" value=\"static\" /> Static\n"
    "<input name=\"mode\" type=\"radio\" value=\"auto\" checked /> Auto\n"
    "<select name=\"iface\">\n"
    "<option value=\"eth0\" selected>First port\n</option>"
    "<option value=\"eth1\">Second port</option>\n"
    "</select>\n"
    "<select name=\"services\" multiple size=3>\n"
    "  <option>ssh</option>\n"
    "  <option selected>http</option>\n"
    "</select>\n"
    "<textarea name=\"motd\" rows=3>Welcome &amp; enjoy</textarea>\n"
    "<input name=\"Next\" type=\"submit\" value=\"Next\" />\n"
    "</form>";

// Starts with the line feed that follows </FORM>: the tail begins right after the form's end tag.
const char kNetworkTail[] =
    "\n"
    "<p>Footer</p>\n"
    "</body>\n"
    "</html>\n";

TEST(HtmlParser, InstallerPageRoundTrip) {
  Parsed p = Parse(kNetworkPage);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.head, kNetworkHead);
  ASSERT_TRUE(p.has_form);
  EXPECT_EQ(p.form, kNetworkForm);
  EXPECT_EQ(p.tail, kNetworkTail);
  // Nothing went to standard output: no error line and no unmatched character.
  EXPECT_EQ(p.out, "");
}

// The items the grammar builds, not just the text they write back.
TEST(HtmlParser, InstallerPageItems) {
  html_document doc;
  initparser(&doc, kNetworkPage);
  ASSERT_EQ(hpparse(), 0);
  ASSERT_NE(doc.form, nullptr);
  html_form* form = doc.form.get();
  EXPECT_EQ(form->getKey(), "net:network");
  std::vector<std::string> keys;
  std::vector<std::string> values;
  // Walks the form's chain of items from its first content item to the end.
  for (html_form_data* item = form->getContents(); item != nullptr; item = item->getNext()) {
    // Items with an empty key are the plain-text items between fields, which carry no value.
    if (item->getKey().empty()) continue;
    keys.push_back(item->getKey());
    values.push_back(item->getValue());
  }
  // Checkbox, radio and submit inputs carry their type in the key; text, password and hidden
  // inputs, selects and textareas carry only the name.
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "rootpw", "step", "dhcp:type=checkbox",
                                            "mode:type=radio", "mode:type=radio", "iface",
                                            "services", "motd", "Next:type=submit"}));
  // A ticked checkbox gives "on", an unticked radio "", each select its selected option, and the
  // textarea its text with "&amp;" decoded.
  EXPECT_EQ(values, (std::vector<std::string>{"kdl-target", "", "3", "on", "", "auto", "eth0",
                                              "http", "Welcome & enjoy", ""}));
}

// Parse, take the page's values as defaults, show the stored values, write
// the page back: what the engine does with every screen.
TEST(HtmlParser, InstallerPageFilledFromTheStore) {
  engine_var store;
  // Store names are the form key ("net:network", id and name) followed by ":" and the field name.
  store.setVar("net:network:host", "build-host");
  store.setVar("net:network:dhcp", "");  // unticks the box once the page is known
  store.setVar("net:network:mode", "static");
  store.setVar("net:network:services", "ssh&http");
  store.setVar("net:network:motd", "<b>hi</b>");

  html_document doc;
  initparser(&doc, kNetworkPage);
  ASSERT_EQ(hpparse(), 0);
  html_form* form = doc.form.get();
  // updateVars runs first so that fields the store does not name (step, iface) get the page's
  // values, as the checks below show; updateDocument then writes the stored values into the items.
  store.updateVars(&doc);
  store.updateDocument(&doc);

  const std::string expected_form =
      "<form id=\"net\" name=\"network\" method=\"post\" action=\"/cgi-bin/gateway\">\n"
      "<p>Host name: <input name=\"host\" type=\"text\" value=\"build-host\" size=\"20\" "
      "/></p>\n"
      "<p>Password: <input name=\"rootpw\" type=\"password\" value=\"\" /></p>\n"
      "<input name=\"step\" type=\"hidden\" value=\"3\" />\n"
      "<!-- <input type=\"text\" name=\"ghost\"> -->\n"
      "<input name=\"dhcp\" type=\"checkbox\" /> Use DHCP<br>\n"
      "<input name=\"mode\" type=\"radio\" value=\"static\" checked /> Static\n"
      "<input name=\"mode\" type=\"radio\" value=\"auto\" /> Auto\n"
      "<select name=\"iface\">\n"
      "<option value=\"eth0\" selected>First port\n</option>"
      "<option value=\"eth1\">Second port</option>\n"
      "</select>\n"
      // Two values joined by "&": both choices of the multiple select.
      "<select name=\"services\" multiple size=3>\n"
      "  <option selected>ssh</option>\n"
      "  <option selected>http</option>\n"
      "</select>\n"
      "<textarea name=\"motd\" rows=3>&lt;b&gt;hi&lt;/b&gt;</textarea>\n"
      "<input name=\"Next\" type=\"submit\" value=\"Next\" />\n"
      "</form>";
  // Head and tail come back unchanged; only the form's fields take the stored values, and the
  // textarea's "<b>hi</b>" is written with its markup characters as entities.
  EXPECT_EQ(doc.head + form->getHTML() + doc.tail,
            std::string(kNetworkHead) + expected_form + kNetworkTail);
  // Neither name was set in the store before the parse, so these values came from the page through
  // updateVars.
  EXPECT_EQ(store.getVar("net:network:step"), "3");
  EXPECT_EQ(store.getVar("net:network:iface"), "eth0");
}

// One row of the EdgeCases table: the page, what Parse should report for it, and `name` for
// SCOPED_TRACE.
struct Case {
  const char* name;
  std::string page;
  int result;
  std::string head;
  bool has_form;
  std::string form;
  std::string tail;
  std::string out;  // standard output without trace time stamps ("" when none)
};

// Standard output with the time stamp (05/Mar/2005:14:07:09) of every parse
// error line cut off.
std::string WithoutTimeStamps(std::string out) {
  // Every error line prints its 20-character time stamp right before this mark, so the stamp is
  // the 20 characters in front of each match.
  const std::string mark = " -- HTML Parse: ";
  const size_t stamp = 20;
  for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
    // A mark that stands fewer than 20 characters from the start has no whole stamp in front of
    // it; the loop stops there.
    if (at < stamp) break;
    out.erase(at - stamp, stamp);
    // After the erase the mark has moved 20 characters to the front; `at` follows it so that the
    // next search starts just past this mark. For "end of text inside a tag" the mark is found at
    // 21, characters 1 to 20 go, and the leading quote stays.
    at -= stamp;
  }
  return out;
}

TEST(HtmlParser, EdgeCases) {
  const std::vector<Case> cases = {
      {"a page without a form is all head", "<html>\n<body>Hello</body>\n</html>\n", 0,
       "<html>\n<body>Hello</body>\n</html>\n", false, "", "", ""},
      {"an empty page", "", 0, "", false, "", "", ""},
      {"a second form follows the first in its chain, after the text between them",
       "<p>a</p><form name=f><input name=x></form>between\n<FORM name=g><input name=y></form>"
       "end",
       0, "<p>a</p>", true,
       "<form name=\"f\"><input name=\"x\" /></form>between\n<form name=\"g\"><input "
       "name=\"y\" /></form>",
       "end", ""},
      // Found by the fuzzer: the text between the forms stayed in the tail
      // of a document that lost its forms.
      {"a broken later form leaves no tail",
       "<p>a</p><form name=f><input name=x></form>mid<form name=\"g\" <p></form>", 1, "<p>a</p>",
       false, "", "", ErrorLine(1, "<")},
      {"a bare <form>", "head\n<form><input name=x></form>tail", 0, "head\n", true,
       "<form><input name=\"x\" /></form>", "tail", ""},
      {"text between options",
       "<form name=f><select name=s><option>a</option>xy<option>b"
       "</option></select></form>",
       1, "", false, "", "", ErrorLine(1, "x")},
      {"a comment between options",
       "<form name=f><select name=s><option>a</option><!-- b --></select></form>", 0, "", true,
       "<form name=\"f\"><select name=\"s\"><option>a</option><!-- b --></select></form>", "", ""},
      {"end of text inside the form", "<form name=f>\n<input name=x>\n", 1, "", false, "", "",
       ErrorLine(3, "")},
      {"end of text inside a tag", "<form name=f><input name=\"x", 1, "", false, "", "",
       "\"" + ErrorLine(1, "")},
      {"the last option may leave out its end tag before </select>",
       "<form name=f><select name=s><option>a</select></form>", 0, "", true,
       "<form name=\"f\"><select name=\"s\"><option>a</option></select></form>", "", ""},
      {"with </option> the select is complete",
       "<form name=f><select name=s><option>a</option></select></form>", 0, "", true,
       "<form name=\"f\"><select name=\"s\"><option>a</option></select></form>", "", ""},
      // The quote went to the engine's log without a line end and the rebuilt
      // tag got a stray quote.
      {"a quoted id is the id", "<form id=\"main\" name=f></form>", 0, "", true,
       "<form id=\"main\" name=\"f\"></form>", "", ""},
      {"quoted ids in double and single quotes",
       "<form id=\"f3\" name=\"n3\"><input id='welcome' name=a><input id=\"x y\" name=b></form>", 0,
       "", true,
       "<form id=\"f3\" name=\"n3\"><input id=\"welcome\" name=\"a\" /><input id=\"x y\" "
       "name=\"b\" /></form>",
       "", ""},
      {"an id value that starts with a digit is skipped up to its letters",
       "<form id=1x2 name=f><input name=a></form>", 0, "", true,
       "<form id=\"x2\" name=\"f\"><input name=\"a\" /></form>", "", "1"},
      {"line numbers count LF outside, CR in comments outside, LF and CR inside",
       "a\nb\r\n<!--\r\r-->\n<form name=f>\n<input name=x>\r\n<select name=s><option>a</option>"
       "oops",
       1, "a\nb\r\n<!--\r\r-->\n", false, "", "", ErrorLine(9, "o")},
      {"line feeds inside a quoted value are counted",
       "<form name=f>\n<input name=\"a\nb\">\n<select name=s>?", 1, "", false, "", "",
       ErrorLine(4, "?")},
      {"a comment inside the form holding an input is plain text",
       "<form name=f><!-- <input name=ghost> --><input name=real></form>", 0, "", true,
       "<form name=\"f\"><!-- <input name=ghost> --><input name=\"real\" /></form>", "", ""},
      {"a form with only plain text", "<form name=f>hello</form>", 0, "", true,
       "<form name=\"f\">hello</form>", "", ""},
      {"a form with no body items", "<form name=f></form>", 0, "", true, "<form name=\"f\"></form>",
       "", ""},
      {"an input without type is kept", "<form name=f><input name=x size=4></form>", 0, "", true,
       "<form name=\"f\"><input name=\"x\" size=4 /></form>", "", ""},
      {"a quoted value holding a space; an unquoted one after a space keeps it",
       "<form name=f><input type=text name=\"a b\"><input type=text name= c></form>", 0, "", true,
       "<form name=\"f\"><input name=\"a b\" type=\"text\" /><input name=\" c\" type=\"text\" />"
       "</form>",
       "", ""},
      {"a keyword with a blank before = is unknown text", "<form name=f><input name =x></form>", 0,
       "", true, "<form name=\"f\"><input name =x /></form>", "", ""},
      {"a repeated attribute keeps its last value",
       "<form name=f><input name=a name=b type=text></form>", 0, "", true,
       "<form name=\"f\"><input name=\"b\" type=\"text\" /></form>", "", ""},
      {"an element name with a letter appended is another tag",
       "<form name=f><inputx name=a><input\nname=b></form>", 0, "", true,
       "<form name=\"f\"><inputx name=a><input name=\"b\" /></form>", "", ""},
      // Element names were keywords anywhere in a tag, so that these tags
      // broke the parse.
      {"element names inside other tags are text",
       "<form name=f><div class=\"form-group\"><label for=\"input1\">x</label>"
       "<span class=option-label>y</span><select-box>z</select-box><input class=\"form-control\" "
       "name=a></div></form>",
       0, "", true,
       "<form name=\"f\"><div class=\"form-group\"><label for=\"input1\">x</label>"
       "<span class=option-label>y</span><select-box>z</select-box><input name=\"a\" "
       "class=\"form-control\" /></div></form>",
       "", ""},
      {"attribute names holding a keyword are unknown text",
       "<form name=f><input data-name=\"x\" aria-checked=false type=checkbox name=c "
       "placeholder='value=1' onclick=\"this.checked\"></form>",
       0, "", true,
       "<form name=\"f\"><input name=\"c\" type=\"checkbox\" data-name=\"x\" "
       "aria-checked=false   placeholder='value=1' onclick=\"this.checked\" /></form>",
       "", ""},
      {"a script or style in the form holding < and &&",
       "<form name=f><script>if (a<b && c<input) x();</script><style>p>b{}</style>"
       "<input name=a></form>",
       0, "", true,
       "<form name=\"f\"><script>if (a<b && c<input) x();</script><style>p>b{}</style>"
       "<input name=\"a\" /></form>",
       "", ""},
      {"a < that opens no tag is text", "<form name=f>1 < 2 <= 3<input name=a></form>", 0, "", true,
       "<form name=\"f\">1 < 2 <= 3<input name=\"a\" /></form>", "", ""},
      {"an unquoted value takes a directly following slash",
       "<form name=f><input name=a/><input name=b /><input name=\"c\"/></form>", 0, "", true,
       "<form name=\"f\"><input name=\"a/\" /><input name=\"b\" /><input name=\"c\" /></form>", "",
       ""},
      {"a textarea closed by />, a bare option start tag, text with > and a comment",
       "<form name=f><textarea name=\"t\"/><select name=s>\n<option>a > b<!-- c --></option>"
       "</select></form>",
       0, "", true,
       "<form name=\"f\"><textarea name=\"t\"></textarea><select name=\"s\">\n"
       "<option>a > b<!-- c --></option></select></form>",
       "", ""},
      {"white space after an option without end tag is its text",
       "<form name=f><select name=s> <option value=1>\n<option value=2> </select></form>", 0, "",
       true,
       "<form name=\"f\"><select name=\"s\"> <option value=\"1\">\n</option><option "
       "value=\"2\"> </option></select></form>",
       "", ""},
      {"a select holding only white space", "<form name=f><select name=s> \n</select></form>", 0,
       "", true, "<form name=\"f\"><select name=\"s\"> \n</select></form>", "", ""},
      {"an empty select", "<form name=f><select name=s></select></form>", 0, "", true,
       "<form name=\"f\"><select name=\"s\"></select></form>", "", ""},
      {"a bare select start tag", "<form name=f><select><option>a</option></select></form>", 0, "",
       true, "<form name=\"f\"><select><option>a</option></select></form>", "", ""},
      {"other tags, end tags and empty tags inside the form",
       "<form name=f><table><tr><td>A</td></tr></table><br/><hr /></form>", 0, "", true,
       "<form name=\"f\"><table><tr><td>A</td></tr></table><br/><hr /></form>", "", ""},
      {"a text area's text may hold <", "<form name=f><textarea name=t>a<b</textarea></form>", 0,
       "", true, "<form name=\"f\"><textarea name=\"t\">a<b</textarea></form>", "", ""},
      {"an unterminated tag inside the form", "<form name=f><input name=\"a\" <p></form>", 1, "",
       false, "", "", ErrorLine(1, "<")},
      {"an unclosed quote in a value goes to standard output",
       "<form name=f><input name=\"abc></form>", 0, "", true,
       "<form name=\"f\"><input name=\"abc\" /></form>", "", "\""},
      {"an option with label, id and title; a form with title",
       "<form title=\"T\" name=f><select id=s1 title=\"S\" name=s><option label=\"L\" value=v "
       "id=o1 title=\"O\" selected class=x>t</option></select></form>",
       0, "", true,
       "<form title=\"T\" name=\"f\"><select id=\"s1\" title=\"S\" name=\"s\"><option "
       "id=\"o1\" title=\"O\" label=\"L\" value=\"v\" selected class=x>t</option></select>"
       "</form>",
       "", ""},
  };
  for (const Case& c : cases) {
    // Names the row in any failure message from the comparisons below.
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.page);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.head, c.head);
    EXPECT_EQ(p.has_form, c.has_form);
    EXPECT_EQ(p.form, c.form);
    EXPECT_EQ(p.tail, c.tail);
    // The expected outputs hold no time stamps, so the caught output loses them before comparing.
    EXPECT_EQ(WithoutTimeStamps(p.out), c.out);
  }
}

// Parses run one after another: nothing of a failed parse reaches the next
// one.
TEST(HtmlParser, AParseAfterAFailedOneStartsAfresh) {
  // An input start tag with name and title whose ">" never comes: the next "<" is the token the
  // grammar refuses, after the record already holds two strings.
  const char* page = "line\n<form name=f><input name=\"a\" title=\"t\" <p>";
  Parsed failed = Parse(page);
  EXPECT_EQ(failed.result, 1);
  // The half-read tag's strings were released by the error, not left for a
  // later tag of the parse.
  html_document doc;
  // The context is run directly, not through Parse, so that its attribute record can be read after
  // the failed run.
  page_parse_context context(&doc, page, nullptr);
  EXPECT_EQ(context.run(), 1);
  const attr_input& half_read = context.attributes.input;
  // All three fields are null: the error released the record's strings and reset it rather than
  // leaving them for a later tag.
  EXPECT_EQ(half_read.name, nullptr);
  EXPECT_EQ(half_read.title, nullptr);
  EXPECT_EQ(half_read.unknown, nullptr);
  // A parse right after the failed one builds its document as if it were the first.
  Parsed next = Parse("<form name=g><input name=b></form>");
  EXPECT_EQ(next.result, 0);
  EXPECT_EQ(next.form, "<form name=\"g\"><input name=\"b\" /></form>");
  EXPECT_EQ(next.head, "");
  EXPECT_EQ(next.tail, "");
}

// Each parse has its own context: parses of different pages on two threads
// at once, one through parse_page and one through initparser and hpparse,
// build what each builds alone.
TEST(HtmlParser, ParsesOnTwoThreadsDoNotMeet) {
  // A page unlike kNetworkPage: an option without end tag before </select>, a selected option and
  // a textarea, with text before and after the form.
  const std::string other =
      "<p>before</p>\n<form name=g><select name=s>\n"
      "<option value=a selected>A</option>\n<option>B\n</select>"
      "<textarea name=t>x</textarea></form>\nafter";
  // The expected texts come from parses run alone on this thread before the threads start.
  Parsed alone_network = Parse(kNetworkPage);
  Parsed alone_other = Parse(other);
  ASSERT_EQ(alone_network.result, 0);
  ASSERT_EQ(alone_other.result, 0);
  // A document as one text: head, the form written back (nothing when null) and tail.
  auto rebuilt = [](const html_document& doc) {
    return doc.head + (doc.form != nullptr ? doc.form->getHTML() : "") + doc.tail;
  };
  const std::string want_network = alone_network.head + alone_network.form + alone_network.tail;
  const std::string want_other = alone_other.head + alone_other.form + alone_other.tail;
  constexpr int kRounds = 300;
  // Each counter is written by one thread only and read after both joins.
  int network_same = 0;
  int other_same = 0;
  std::thread network([&] {
    for (int i = 0; i < kRounds; ++i) {
      html_document doc;
      if (parse_page(&doc, kNetworkPage) == 0 && rebuilt(doc) == want_network) ++network_same;
    }
  });
  // This thread uses the two-step calls, so the document and text noted by initparser must belong
  // to this thread alone for every round to match.
  std::thread second([&] {
    for (int i = 0; i < kRounds; ++i) {
      html_document doc;
      initparser(&doc, other.c_str());
      if (hpparse() == 0 && rebuilt(doc) == want_other) ++other_same;
    }
  });
  network.join();
  second.join();
  // Every round of each thread rebuilt exactly what its page gives alone.
  EXPECT_EQ(network_same, kRounds);
  EXPECT_EQ(other_same, kRounds);
}

// A page's error line is numbered from 1 whatever earlier pages held.
TEST(HtmlParser, LineNumbersStartAtOneForEachParse) {
  // The first page leaves its line counter past 6; its result is not kept.
  Parse("\n\n\n\n<form name=f><input name=a></form>\n\n");
  Parsed p = Parse("<form name=f>\n<select name=s>x");
  EXPECT_EQ(WithoutTimeStamps(p.out), ErrorLine(2, "x"));
}

// The lists are left-recursive, so the parser's stack stays small however
// many items a form holds.
TEST(HtmlParser, AHundredThousandInputs) {
  std::string page = "<html><form name=big>\n";
  for (int i = 0; i < 100000; ++i) {
    // Each input is followed by a line feed, which becomes a plain-text item with an empty key.
    page += "<input type=text name=f" + std::to_string(i) + " value=v" + std::to_string(i) + ">\n";
  }
  page += "</form></html>";
  html_document doc;
  initparser(&doc, page.c_str());
  ASSERT_EQ(hpparse(), 0);
  ASSERT_NE(doc.form, nullptr);
  html_form* form = doc.form.get();
  size_t inputs = 0;
  for (html_form_data* item = form->getContents(); item != nullptr; item = item->getNext()) {
    // Only keyed items are counted, so the line-feed items between inputs are left out.
    if (!item->getKey().empty()) ++inputs;
  }
  EXPECT_EQ(inputs, 100000u);
  // The tail is what follows </form>; nothing separates the two in the page.
  EXPECT_EQ(doc.tail, "</html>");
  const std::string start =
      "<form name=\"big\">\n<input name=\"f0\" type=\"text\" value=\"v0\" />\n";
  // Only the start of the written form is compared, which is enough to see the form's name and the
  // first input in order.
  EXPECT_EQ(form->getHTML().substr(0, start.size()), start);
}

}  // namespace
