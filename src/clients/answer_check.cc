/*
 * Loads an answer file into its own engine_var store and keeps every variable except "version" as
 * the answers. It then checks the file's raw lines, and a save-and-reread of the answers, for
 * values the file format cannot carry back. Each page given to addScreen is parsed, filled from
 * the store, and its form fields are gathered by plain name with what they would post and which
 * values they accept. Problems collect in found_ as they are met, and problems() adds the "no
 * field" answers only when it is called. So load must come first and problems() last, after every
 * addScreen.
 */
#include "answer_check.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "html_form.h"
#include "html_parser.h"
#include "unique_fd.h"

namespace {

// A field's name as answer files and the store's listings show it: the
// checkbox or radio marker cut off.
std::string plain_name(std::string name) {
  // The checkbox marker is tried before the radio marker, and each is cut at most once. A name no
  // longer than the marker is left whole.
  for (std::string_view marker : {engine_var::kCheckboxMarker, engine_var::kRadioMarker}) {
    if (name.size() > marker.size() &&
        name.compare(name.size() - marker.size(), marker.size(), marker) == 0) {
      name.resize(name.size() - marker.size());
    }
  }
  return name;
}

// Splits on '&' and keeps empty pieces: "base&tracing" gives {"base", "tracing"}, "" gives {""}
// and "a&" gives {"a", ""}.
std::vector<std::string> split_choices(const std::string& value) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t amp = value.find('&', start);
    // When no '&' is left, amp is npos, so the length is huge and substr takes the rest of the
    // value.
    parts.push_back(value.substr(start, amp - start));
    if (amp == std::string::npos) return parts;
    start = amp + 1;
  }
}

// Quotes a value for a report line, writing newline and carriage return as \n and \r so a detail
// stays on one line. Quotes inside the value are not escaped.
std::string shown(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string input_type(const html_input* input) {
  const char* type = input->getAttr()->type;
  // A missing type attribute counts as text. The type is lowercased, so "CHECKBOX" matches
  // "checkbox".
  std::string lower = type != nullptr ? type : "text";
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return lower;
}

// What one form field of a filled page would post, and what it accepts.
struct field_use {
  std::string kind;                 // text, password, textarea, select, radio, checkbox
  std::vector<std::string> posted;  // non-empty values posted
  std::set<std::string> choices;    // select options, radio and checkbox values
};

// Items with the same name, such as a radio group, merge into one entry: posted values are
// appended, choices are joined, and the kind is the last item's. Items with an empty key are
// skipped.
void collect(const std::string& form_key, html_form_data* item,
             std::map<std::string, field_use>* fields) {
  for (; item != nullptr; item = item->getNext()) {
    std::string key = item->getKey();
    if (key.empty()) continue;
    std::string name = plain_name(form_key + ":" + key);
    if (auto* select = dynamic_cast<html_select*>(item)) {
      field_use& use = (*fields)[name];
      use.kind = "select";
      for (const std::string& v : select->getValues()) {
        if (!v.empty()) use.posted.push_back(v);
      }
      for (auto* o = select->getContents(); o != nullptr; o = o->getNext()) {
        if (auto* option = dynamic_cast<html_option*>(o)) use.choices.insert(option->optionValue());
      }
    } else if (auto* input = dynamic_cast<html_input*>(item)) {
      std::string type = input_type(input);
      // Submit buttons and other input types are skipped, so they never become fields or "posted
      // empty" problems.
      if (type != "text" && type != "password" && type != "radio" && type != "checkbox" &&
          type != "hidden")
        continue;
      field_use& use = (*fields)[name];
      use.kind = type;
      std::string value = input->getValue();
      if (!value.empty()) use.posted.push_back(value);
      if (type == "radio" || type == "checkbox") {
        const char* own = input->getAttr()->value;
        // A button with no value attribute, or an empty one, offers "on". A checkbox accepts "on"
        // as well as its own value.
        use.choices.insert(own != nullptr && *own != '\0' ? own : "on");
        if (type == "checkbox") use.choices.insert("on");
      }
    } else if (dynamic_cast<html_textarea*>(item) != nullptr) {
      field_use& use = (*fields)[name];
      use.kind = "textarea";
      std::string value = item->getValue();
      if (!value.empty()) use.posted.push_back(value);
    }
  }
}

}  // namespace

bool answer_check::load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  // The text is read once for the strict line check, and store_.read parses the same file by path;
  // both reads must succeed.
  if (in.bad() || store_.read(path) != 0) {
    *error = "cannot read " + path;
    return false;
  }
  for (const auto& [name, value] : store_.takeSnapshot().variables) {
    if (name != "version") answers_[name] = value;
  }
  // Runs after answers_ is filled, because both checks compare against it.
  checkFileLines(text.str());
  checkRoundTrip();
  return true;
}

// For a line that starts with a quote, the name lies between the first two quotes and the value
// runs from the third quote to the line's last quote. For "sys:host" = "say "hi"" that value is
// say "hi", while the store reads only "say ", so the line is reported.
void answer_check::checkFileLines(const std::string& text) {
  std::map<std::string, file_line> lines;
  std::istringstream in(text);
  int number = 0;
  bool client_section = false;
  for (std::string line; std::getline(in, line);) {
    ++number;
    size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] == '#') {
      // A section heading: the client section runs up to the next one.
      std::string_view comment = std::string_view(line).substr(first);
      if (comment == engine_var::kClientSetHeading) {
        client_section = true;
      } else if (comment.rfind("# File:", 0) == 0 || comment.rfind("# Form:", 0) == 0 ||
                 comment == "# No form" || comment == "# Global Data") {
        client_section = false;
      }
    }
    if (first == std::string::npos || line[first] != '"') continue;
    size_t name_end = line.find('"', first + 1);
    size_t open = name_end == std::string::npos ? name_end : line.find('"', name_end + 1);
    size_t last = line.rfind('"');
    // Lines with fewer than four quotes are skipped.
    if (open == std::string::npos || last <= open) continue;
    std::string name = line.substr(first + 1, name_end - first - 1);
    // Recorded before the escaped-line skip, so escaped answers also count as set by a screen.
    if (client_section) set_by_screen_.insert(name);
    std::string between = line.substr(name_end + 1, open - name_end - 1);
    if (between.find("escaped") != std::string::npos) continue;  // read as written
    // A later line for the same name replaces the earlier one, so only the last line per name is
    // compared.
    file_line& entry = lines[name];
    entry.number = number;
    entry.value = line.substr(open + 1, last - open - 1);
    // getline sets eof only when the last line has no newline, so only that line is marked.
    entry.has_line_end = !in.eof();
  }
  for (const auto& [name, entry] : lines) {
    auto loaded = answers_.find(name);
    std::string where = "line " + std::to_string(entry.number) + ": ";
    if (!entry.has_line_end) {
      found_.push_back(
          {"file cannot hold", "", name, where + "the last line has no line end and is not read"});
    } else if (loaded != answers_.end() && loaded->second != entry.value) {
      found_.push_back({"file cannot hold", "", name,
                        where + shown(entry.value) + " is read as " + shown(loaded->second) +
                            " (a double quote needs an escaped line)"});
    }
  }
}

// Writes every answer into a fresh engine_var, reads the saved file back, and reports names that
// are lost or values that change.
void answer_check::checkRoundTrip() {
  char pattern[] = "/tmp/kdl-answer-check-XXXXXX";
  // mkstemp only reserves a unique name; the descriptor is closed because engine_var writes and
  // reads by path. If mkstemp fails, the check is skipped without a problem.
  unique_fd reserved(mkstemp(pattern));
  if (!reserved) return;
  reserved.reset();  // the name is what engine_var writes and reads
  {
    engine_var copy;
    for (const auto& [name, value] : answers_) copy.replaceVar(name, value);
    copy.write(pattern);
  }
  engine_var back;
  back.read(pattern);
  // The file is removed as soon as it has been read, before the comparison.
  unlink(pattern);
  std::map<std::string, std::string> reread = back.takeSnapshot().variables;
  for (const auto& [name, value] : answers_) {
    auto it = reread.find(name);
    if (it == reread.end()) {
      found_.push_back({"file cannot hold", "", name, "a saved file leaves this name out"});
    } else if (it->second != value) {
      found_.push_back({"file cannot hold", "", name,
                        shown(value) + " comes back from a saved file as " + shown(it->second)});
    }
  }
}

void answer_check::addScreen(const std::string& screen, const std::string& page) {
  html_document doc;
  initparser(&doc, page.c_str(), screen.c_str());
  // A page that fails to parse, or has no form, adds no fields. Its answers can then turn up as
  // "no field".
  if (hpparse() != 0 || doc.form == nullptr) return;
  // As the engine does for a page it shows: defaults where no answer is,
  // then the page filled from the store.
  store_.updateVars(&doc);
  store_.updateDocument(&doc);
  std::map<std::string, field_use> fields;
  for (html_form_data* f = doc.form.get(); f != nullptr; f = f->getNext()) {
    if (auto* form = dynamic_cast<html_form*>(f))
      collect(form->getKey(), form->getContents(), &fields);
  }
  for (const auto& [name, use] : fields) {
    fields_.insert(name);
    // Checkbox and hidden fields are exempt, so an unticked box is not reported.
    if (use.posted.empty() && use.kind != "checkbox" && use.kind != "hidden")
      found_.push_back({"posted empty", screen, name, "the " + use.kind + " has no value"});
    auto answer = answers_.find(name);
    // Only answered fields that offer choices are checked; text, password and textarea fields have
    // none.
    if (answer == answers_.end() || use.choices.empty() || answer->second.empty()) continue;
    // Each '&' part is checked on its own, so "base&games" reports only "games". Choices are
    // listed in set order, for example "Asia/Tokyo", "UTC".
    for (const std::string& part : split_choices(answer->second)) {
      if (use.choices.count(part) != 0) continue;
      std::string choices;
      for (const std::string& c : use.choices) choices += (choices.empty() ? "" : ", ") + shown(c);
      found_.push_back({"not a choice", screen, name, shown(part) + " is not one of " + choices});
    }
  }
}

// Answer names are compared after their markers are cut, to match fields_. Names from the client
// section are left to setByScreen.
std::vector<answer_problem> answer_check::problems() const {
  std::vector<answer_problem> all = found_;
  for (const auto& [name, value] : answers_) {
    if (fields_.count(plain_name(name)) == 0 && set_by_screen_.count(name) == 0)
      all.push_back({"no field", "", name, "no form shows it (value " + shown(value) + ")"});
  }
  return all;
}

std::vector<std::pair<std::string, std::string>> answer_check::setByScreen() const {
  std::vector<std::pair<std::string, std::string>> apart;
  for (const auto& [name, value] : answers_) {
    if (fields_.count(plain_name(name)) == 0 && set_by_screen_.count(name) != 0)
      apart.emplace_back(name, value);
  }
  return apart;
}

std::string answer_check::table(const std::vector<answer_problem>& problems) {
  if (problems.empty()) return "";
  // Each column starts at its header's width: PROBLEM 7, SCREEN 6, VARIABLE 8. An empty screen
  // printed as "-" therefore always fits.
  size_t widths[3] = {7, 6, 8};
  for (const answer_problem& p : problems) {
    widths[0] = std::max(widths[0], p.kind.size());
    widths[1] = std::max(widths[1], p.screen.size());
    widths[2] = std::max(widths[2], p.name.size());
  }
  // Each column is padded to its widest entry plus two spaces; DETAIL is last and is not padded.
  auto row = [&widths](const std::string& a, const std::string& b, const std::string& c,
                       const std::string& d) {
    return a + std::string(widths[0] - a.size() + 2, ' ') + b +
           std::string(widths[1] - b.size() + 2, ' ') + c +
           std::string(widths[2] - c.size() + 2, ' ') + d + "\n";
  };
  std::string out = row("PROBLEM", "SCREEN", "VARIABLE", "DETAIL");
  for (const answer_problem& p : problems)
    out += row(p.kind, p.screen.empty() ? "-" : p.screen, p.name, p.detail);
  return out;
}

std::string answer_check::apartList(const std::vector<std::pair<std::string, std::string>>& apart) {
  if (apart.empty()) return "";
  size_t width = 0;
  // Names are padded to the longest name plus two spaces, so the quoted values line up.
  for (const auto& [name, value] : apart) width = std::max(width, name.size());
  std::string out = "SET BY A SCREEN, NOT CHECKED\n";
  for (const auto& [name, value] : apart)
    out += name + std::string(width - name.size() + 2, ' ') + shown(value) + "\n";
  return out;
}
