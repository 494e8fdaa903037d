#include "html_parser.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine_var.h"
#include "gtest/gtest.h"
#include "html_form.h"
#include "html_parser_state.h"

namespace {

// What a parse left: its result, the document's three parts (the form as
// written back) and what went to standard output meanwhile.
struct Parsed {
  int result = -1;
  std::string head;
  bool has_form = false;
  std::string form;
  std::string tail;
  std::string out;
};

// Parses `page` into a fresh document, with standard output (where the
// trace log and unmatched characters go) caught in a temporary file.
Parsed Parse(const std::string& page) {
  Parsed parsed;
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  FILE* caught = tmpfile();
  if (saved < 0 || caught == nullptr) {
    ADD_FAILURE() << "cannot catch standard output";
    return parsed;
  }
  dup2(fileno(caught), STDOUT_FILENO);

  html_document doc;
  initparser(&doc, page.c_str());
  parsed.result = hpparse();

  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  rewind(caught);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, caught)) > 0) parsed.out.append(buf, n);
  fclose(caught);

  parsed.head = doc.head;
  parsed.has_form = doc.form != nullptr;
  if (doc.form != nullptr) parsed.form = doc.form->getHTML();
  parsed.tail = doc.tail;
  delete doc.form;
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

const char kNetworkHead[] =
    "Content-type: text/html\n"
    "\n"
    "<html>\n"
    "<head><title>Network</title></head>\n"
    "<!-- a <form> in a comment stays in the head -->\n"
    "<body>\n"
    "<h1>Network settings</h1>\n";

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
  EXPECT_EQ(p.out, "");
}

// The items the grammar builds, not just the text they write back.
TEST(HtmlParser, InstallerPageItems) {
  html_document doc;
  initparser(&doc, kNetworkPage);
  ASSERT_EQ(hpparse(), 0);
  ASSERT_NE(doc.form, nullptr);
  std::unique_ptr<html_form> form(doc.form);
  EXPECT_EQ(form->getKey(), "net:network");
  std::vector<std::string> keys;
  std::vector<std::string> values;
  for (html_form_data* item = form->getContents(); item != nullptr; item = item->getNext()) {
    if (item->getKey().empty()) continue;
    keys.push_back(item->getKey());
    values.push_back(item->getValue());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "rootpw", "step", "dhcp:type=checkbox",
                                            "mode:type=radio", "mode:type=radio", "iface",
                                            "services", "motd", "Next:type=submit"}));
  EXPECT_EQ(values, (std::vector<std::string>{"kdl-target", "", "3", "on", "", "auto", "eth0",
                                              "http", "Welcome & enjoy", ""}));
}

// Parse, take the page's values as defaults, show the stored values, write
// the page back: what the engine does with every screen.
TEST(HtmlParser, InstallerPageFilledFromTheStore) {
  engine_var store;
  store.setVar("net:network:host", "build-host");
  store.setVar("net:network:dhcp", "");  // unticks the box once the page is known
  store.setVar("net:network:mode", "static");
  store.setVar("net:network:services", "ssh&http");
  store.setVar("net:network:motd", "<b>hi</b>");

  html_document doc;
  initparser(&doc, kNetworkPage);
  ASSERT_EQ(hpparse(), 0);
  std::unique_ptr<html_form> form(doc.form);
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
      // Two values joined by "&" match no single option.
      "<select name=\"services\" multiple size=3>\n"
      "  <option>ssh</option>\n"
      "  <option>http</option>\n"
      "</select>\n"
      "<textarea name=\"motd\" rows=3>&lt;b&gt;hi&lt;/b&gt;</textarea>\n"
      "<input name=\"Next\" type=\"submit\" value=\"Next\" />\n"
      "</form>";
  EXPECT_EQ(doc.head + form->getHTML() + doc.tail,
            std::string(kNetworkHead) + expected_form + kNetworkTail);
  EXPECT_EQ(store.getVar("net:network:step"), "3");
  EXPECT_EQ(store.getVar("net:network:iface"), "eth0");
}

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
  const std::string mark = " -- HTML Parse: ";
  const size_t stamp = 20;
  for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
    if (at < stamp) break;
    out.erase(at - stamp, stamp);
    at -= stamp;
  }
  return out;
}

TEST(HtmlParser, EdgeCases) {
  const std::vector<Case> cases = {
      {"a page without a form is all head", "<html>\n<body>Hello</body>\n</html>\n", 0,
       "<html>\n<body>Hello</body>\n</html>\n", false, "", "", ""},
      {"an empty page", "", 0, "", false, "", "", ""},
      {"a second form keeps the first, the tail ends before the second",
       "<p>a</p><form name=f><input name=x></form>between\n<FORM name=g><input name=y></form>"
       "end",
       1, "<p>a</p>", true, "<form name=\"f\"><input name=\"x\" /></form>", "between\n",
       ErrorLine(2, "<")},
      {"a bare <form> is a syntax error", "head\n<form><input name=x></form>tail", 1, "head\n",
       false, "", "", ErrorLine(2, ">")},
      {"text between options",
       "<form name=f><select name=s><option>a</option>xy<option>b"
       "</option></select></form>",
       1, "", false, "", "", ErrorLine(1, "x")},
      {"a comment between options",
       "<form name=f><select name=s><option>a</option><!-- b --></select></form>", 1, "", false, "",
       "", ErrorLine(1, "<!--")},
      {"end of text inside the form", "<form name=f>\n<input name=x>\n", 1, "", false, "", "",
       ErrorLine(3, "")},
      {"end of text inside a tag", "<form name=f><input name=\"x", 1, "", false, "", "",
       "\"" + ErrorLine(1, "")},
      {"the last option needs its end tag before </select>",
       "<form name=f><select name=s><option>a</select></form>", 1, "", false, "", "",
       ErrorLine(1, "select")},
      {"with </option> the select is complete",
       "<form name=f><select name=s><option>a</option></select></form>", 0, "", true,
       "<form name=\"f\"><select name=\"s\"><option>a</option></select></form>", "", ""},
      {"a quoted id: opening quote to standard output, closing quote to unknown",
       "<form id=\"main\" name=f></form>", 1, "", false, "", "", "\"" + ErrorLine(1, "form")},
      {"a quoted id in a valid form", "<form id=\"main\" name=f><input name=a></form>", 0, "", true,
       "<form id=\"main\" name=\"f\" \"><input name=\"a\" /></form>", "", "\""},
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
      {"a form with no body items", "<form name=f></form>", 1, "", false, "", "",
       ErrorLine(1, "form")},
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
      {"an element name with a letter appended is still the element",
       "<form name=f><inputx name=a></form>", 0, "", true,
       "<form name=\"f\"><input name=\"a\" x /></form>", "", ""},
      {"another tag holding an element name is a syntax error",
       "<form name=f><label for=option1>x</label></form>", 1, "", false, "", "",
       ErrorLine(1, "option")},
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
       "<form name=f><select name=s> <option value=1>\n<option value=2> </select></form>", 1, "",
       false, "", "", ErrorLine(2, "select")},
      {"a select holding only white space", "<form name=f><select name=s> \n</select></form>", 0,
       "", true, "<form name=\"f\"><select name=\"s\"> \n</select></form>", "", ""},
      {"an empty select is a syntax error", "<form name=f><select name=s></select></form>", 1, "",
       false, "", "", ErrorLine(1, "</")},
      {"a select start tag needs a character before >",
       "<form name=f><select><option>a</option></select></form>", 1, "", false, "", "",
       ErrorLine(1, ">")},
      {"other tags, end tags and empty tags inside the form",
       "<form name=f><table><tr><td>A</td></tr></table><br/><hr /></form>", 0, "", true,
       "<form name=\"f\"><table><tr><td>A</td></tr></table><br/><hr /></form>", "", ""},
      {"a text area holding < is a syntax error",
       "<form name=f><textarea name=t>a<b</textarea></form>", 1, "", false, "", "",
       ErrorLine(1, "<")},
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
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.page);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.head, c.head);
    EXPECT_EQ(p.has_form, c.has_form);
    EXPECT_EQ(p.form, c.form);
    EXPECT_EQ(p.tail, c.tail);
    EXPECT_EQ(WithoutTimeStamps(p.out), c.out);
  }
}

// Parses run one after another on the same process-wide state: nothing of a
// failed parse reaches the next one.
TEST(HtmlParser, AParseAfterAFailedOneStartsAfresh) {
  Parsed failed = Parse("line\n<form name=f><input name=\"a\" title=\"t\" <p>");
  EXPECT_EQ(failed.result, 1);
  // The half-read tag's strings were released, not left for the next tag.
  const attr_input& half_read = page_parser::attributes.input;
  EXPECT_EQ(half_read.name, nullptr);
  EXPECT_EQ(half_read.title, nullptr);
  EXPECT_EQ(half_read.unknown, nullptr);
  Parsed next = Parse("<form name=g><input name=b></form>");
  EXPECT_EQ(next.result, 0);
  EXPECT_EQ(next.form, "<form name=\"g\"><input name=\"b\" /></form>");
  EXPECT_EQ(next.head, "");
  EXPECT_EQ(next.tail, "");
}

// A page's error line is numbered from 1 whatever earlier pages held.
TEST(HtmlParser, LineNumbersStartAtOneForEachParse) {
  Parse("\n\n\n\n<form name=f><input name=a></form>\n\n");
  Parsed p = Parse("<form name=f>\n<select name=s>x");
  EXPECT_EQ(WithoutTimeStamps(p.out), ErrorLine(2, "x"));
}

// The lists are left-recursive, so the parser's stack stays small however
// many items a form holds.
TEST(HtmlParser, AHundredThousandInputs) {
  std::string page = "<html><form name=big>\n";
  for (int i = 0; i < 100000; ++i) {
    page += "<input type=text name=f" + std::to_string(i) + " value=v" + std::to_string(i) + ">\n";
  }
  page += "</form></html>";
  html_document doc;
  initparser(&doc, page.c_str());
  ASSERT_EQ(hpparse(), 0);
  ASSERT_NE(doc.form, nullptr);
  std::unique_ptr<html_form> form(doc.form);
  size_t inputs = 0;
  for (html_form_data* item = form->getContents(); item != nullptr; item = item->getNext()) {
    if (!item->getKey().empty()) ++inputs;
  }
  EXPECT_EQ(inputs, 100000u);
  EXPECT_EQ(doc.tail, "</html>");
  const std::string start =
      "<form name=\"big\">\n<input name=\"f0\" type=\"text\" value=\"v0\" />\n";
  EXPECT_EQ(form->getHTML().substr(0, start.size()), start);
}

}  // namespace
