/*
 * Turns the text of a rules file into an ordered list of rules and applies them to addresses.
 * load() reads the whole file and hands it to parse(), which splits it into lines and fields and
 * fills rules_ only when every line is valid. translate() walks rules_ in file order and rewrites
 * the address as map and pass rules match. It stops at the first pass or fail and remembers the
 * first matching proxy. Each rule that matched is recorded as a step for tracing.
 */
#include "web_rules.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "unique_fd.h"
#include "web_address.h"

namespace {

// Splits on runs of spaces, tabs and carriage returns, so leading white space and the "\r" of a
// CRLF line give no empty fields; "  map a b\r" yields map, a and b.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  size_t pos = 0;
  while (true) {
    pos = line.find_first_not_of(" \t\r", pos);
    if (pos == std::string::npos) break;
    size_t end = line.find_first_of(" \t\r", pos);
    if (end == std::string::npos) end = line.size();
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// Matches `address` against `pattern`; on a match `*wild` holds what the
// pattern's "*" stood for.
bool matches(const std::string& pattern, const std::string& address, std::string* wild) {
  // Only the first "*" is a wildcard; any later one is compared literally as part of the suffix.
  size_t star = pattern.find('*');
  if (star == std::string::npos) {
    wild->clear();
    return pattern == address;
  }
  std::string prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
  if (address.size() < prefix.size() + suffix.size()) return false;
  if (address.compare(0, prefix.size(), prefix) != 0) return false;
  if (address.compare(address.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  *wild = address.substr(prefix.size(), address.size() - prefix.size() - suffix.size());
  return true;
}

// Only the first "*" of the result is replaced; a result without one is used as it stands.
std::string substitute(const std::string& result, const std::string& wild) {
  size_t star = result.find('*');
  if (star == std::string::npos) return result;
  return result.substr(0, star) + wild + result.substr(star + 1);
}

}  // namespace

bool web_rules::parse(const std::string& text, std::string* err) {
  // Cleared first so that a failed parse leaves no rules; the new list is built aside and moved in
  // only when every line passed.
  rules_.clear();
  std::vector<rule> rules;
  size_t pos = 0;
  for (int number = 1; pos < text.size(); ++number) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> f = fields_of(text.substr(pos, end - pos));
    // Stepping past the '\n' may push pos beyond the end of the text, which ends the loop. number
    // still counts blank and comment lines, so errors name the file's real line.
    pos = end + 1;
    if (f.empty() || f[0][0] == '#') continue;
    const char* word = f[0].c_str();
    rule r;
    // map and proxy need exactly a pattern and a result, pass takes an optional result, and fail
    // takes only a pattern.
    size_t min_fields = 3, max_fields = 3;
    if (strcasecmp(word, "map") == 0) {
      r.what = kind::kMap;
    } else if (strcasecmp(word, "pass") == 0) {
      r.what = kind::kPass;
      min_fields = 2;
    } else if (strcasecmp(word, "fail") == 0) {
      r.what = kind::kFail;
      min_fields = max_fields = 2;
    } else if (strcasecmp(word, "proxy") == 0) {
      r.what = kind::kProxy;
    } else {
      *err = "line " + std::to_string(number) + ": unknown rule \"" + f[0] + "\"";
      return false;
    }
    if (f.size() < min_fields || f.size() > max_fields) {
      *err = "line " + std::to_string(number) + ": wrong number of fields for \"" + f[0] + "\"";
      return false;
    }
    r.pattern = f[1];
    if (f.size() > 2) r.result = f[2];
    rules.push_back(r);
  }
  rules_ = std::move(rules);
  return true;
}

bool web_rules::load(const std::string& path, std::string* err) {
  // The "e" in the mode opens the file close-on-exec (glibc).
  unique_file f(fopen(path.c_str(), "re"));
  if (!f) {
    *err = path + ": " + strerror(errno);
    return false;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  // ferror tells a read error from end of file, since fread returns 0 for both.
  bool read_ok = !ferror(f.get());
  f.reset();
  if (!read_ok) {
    *err = path + ": read error";
    return false;
  }
  return parse(text, err);
}

web_rules::outcome web_rules::translate(const std::string& address) const {
  outcome out;
  out.address = address;
  std::string wild;
  for (const rule& r : rules_) {
    // Each rule is matched against the address as rewritten so far, so a map can feed later rules.
    if (!matches(r.pattern, out.address, &wild)) continue;
    switch (r.what) {
      case kind::kMap:
        out.address = substitute(r.result, wild);
        out.steps.push_back("map " + r.pattern);
        break;
      case kind::kPass:
        if (!r.result.empty()) out.address = substitute(r.result, wild);
        out.steps.push_back("pass " + r.pattern);
        return out;
      case kind::kFail:
        out.refused = true;
        out.steps.push_back("fail " + r.pattern);
        return out;
      case kind::kProxy:
        // Only the first matching proxy rule sets the proxy, and proxy rules never end the walk.
        if (out.proxy.empty()) {
          out.proxy = r.result;
          out.steps.push_back("proxy " + r.pattern + " -> " + printable_address(r.result));
        }
        break;
    }
  }
  return out;
}
