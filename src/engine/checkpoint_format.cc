/*
 * Turns screen and variable snapshots into checkpoint text and back. Encoding writes the magic
 * line, one record per item and an end line with the FNV-1a 64 hash of every byte before it.
 * Decoding checks the magic, the end line and the hash first, then parses the body one record at a
 * time with record_reader, and last checks that the screen positions fit the screen lists.
 * Length-prefixed fields let names and values carry any byte, newlines and NUL included.
 */
#include "checkpoint_format.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// The trailing newline takes part in the comparison, so "checkpoint 10" is not taken for version
// 1.
const char kCheckpointMagic[] = "KDL engine checkpoint 1\n";

namespace {

const char kMagicPrefix[] = "KDL engine checkpoint ";
const char kEndTag[] = "end ";

uint64_t fnv1a64(const char* data, size_t size) {
  // Standard FNV-1a 64: XOR each byte in, then multiply by the prime, wrapping modulo 2^64. Bytes
  // pass through unsigned char so high bytes hash the same whatever the signedness of char.
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) {
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 1099511628211ull;
  }
  return hash;
}

// The prefix counts bytes: field("a b") gives "3:a b", so a reader never scans the content for
// delimiters.
std::string field(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

std::string pair_line(const char* tag, const std::string& a, const std::string& b) {
  return std::string(tag) + " " + field(a) + " " + field(b) + "\n";
}

// Reads the records of a checkpoint body, one at a time.
class record_reader {
 public:
  explicit record_reader(const std::string& body) : body_(body) {}

  bool at_end() const { return pos_ >= body_.size(); }

  // The tag of the next record (the text up to its first blank).
  bool tag(std::string* out) {
    // Tags hold no blank, so the first blank ends the tag; a body with no blank left fails the
    // record.
    size_t blank = body_.find(' ', pos_);
    if (blank == std::string::npos) return false;
    *out = body_.substr(pos_, blank - pos_);
    pos_ = blank + 1;
    return true;
  }

  // One <n>:<text> field.
  bool text(std::string* out) {
    size_t colon = body_.find(':', pos_);
    // At most 12 digits keeps the count far from overflow; an empty count or any non-digit fails.
    if (colon == std::string::npos || colon == pos_ || colon - pos_ > 12) return false;
    size_t size = 0;
    for (size_t i = pos_; i < colon; ++i) {
      if (body_[i] < '0' || body_[i] > '9') return false;
      size = size * 10 + (body_[i] - '0');
    }
    // The count must fit in what follows the colon: for the body "5:ab", colon is 1 and only 2
    // bytes remain, so 5 fails.
    if (size > body_.size() - colon - 1) return false;
    *out = body_.substr(colon + 1, size);
    pos_ = colon + 1 + size;
    return true;
  }

  // A decimal number, possibly negative, up to the line end.
  bool number(long* out) {
    size_t end = body_.find('\n', pos_);
    // Twenty characters hold any long with its sign. The stop pointer must reach the end of the
    // digits, so trailing junk such as "3x" fails.
    if (end == std::string::npos || end == pos_ || end - pos_ > 20) return false;
    std::string digits = body_.substr(pos_, end - pos_);
    char* stop = nullptr;
    *out = strtol(digits.c_str(), &stop, 10);
    if (*stop != '\0') return false;
    // The position stops on the newline, which the caller must then consume with line_end.
    pos_ = end;
    return true;
  }

  bool blank() { return skip(' '); }
  bool line_end() { return skip('\n'); }

 private:
  bool skip(char c) {
    if (pos_ >= body_.size() || body_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Only a reference is kept, so the body must outlive the reader, as it does in
  // decode_checkpoint.
  const std::string& body_;
  size_t pos_ = 0;
};

bool read_pair(record_reader* in, std::pair<std::string, std::string>* out) {
  return in->text(&out->first) && in->blank() && in->text(&out->second) && in->line_end();
}

bool read_one(record_reader* in, std::string* out) { return in->text(out) && in->line_end(); }

// One record into the snapshots; false when it is malformed or unknown.
bool read_record(record_reader* in, screen_mgr::snapshot* screens, engine_var::snapshot* vars,
                 std::string* error) {
  std::string tag;
  if (!in->tag(&tag)) return false;
  std::pair<std::string, std::string> two;
  std::string one;
  bool ok = false;
  // Records may come in any order and may repeat, except that "exit" may appear once and each
  // "var" name must be new. An unknown tag leaves ok false.
  if (tag == "list") {
    ok = read_pair(in, &two);
    screens->list.push_back(two);
  } else if (tag == "behind-exit") {
    ok = read_pair(in, &two);
    screens->behind_exit.push_back(two);
  } else if (tag == "exit") {
    ok = !screens->has_exit && read_one(in, &screens->exit_file);
    screens->has_exit = true;
  } else if (tag == "current") {
    ok = in->number(&screens->current) && in->line_end();
  } else if (tag == "insert") {
    ok = in->number(&screens->insert) && in->line_end();
  } else if (tag == "var") {
    ok = read_pair(in, &two) && vars->variables.insert(two).second;
  } else if (tag == "secret") {
    ok = read_one(in, &one);
    vars->secrets.insert(one);
  } else if (tag == "form-key") {
    ok = read_one(in, &vars->last_form_key);
  } else if (tag == "client-set") {
    ok = read_one(in, &one);
    vars->client_set.insert(one);
  }
  // The tag is cut to 20 bytes, so a long garbage tag keeps the reason short.
  if (!ok) *error = "malformed \"" + tag.substr(0, 20) + "\" record";
  return ok;
}

bool positions_fit(const screen_mgr::snapshot& screens) {
  // Total covers the list, the finish screen and the screens behind it: 2 list screens, a finish
  // screen and 1 behind it give 4, so current and insert must lie in -1..3.
  long total = static_cast<long>(screens.list.size() + screens.behind_exit.size()) +
               (screens.has_exit ? 1 : 0);
  if (!screens.has_exit && !screens.behind_exit.empty()) return false;
  return screens.current >= -1 && screens.current < total && screens.insert >= -1 &&
         screens.insert < total;
}

}  // namespace

std::string encode_checkpoint(const screen_mgr::snapshot& screens,
                              const engine_var::snapshot& variables) {
  std::string text = kCheckpointMagic;
  // Records are written in the order the format header lists; decoding does not depend on that
  // order.
  for (const auto& [file, id] : screens.list) text += pair_line("list", file, id);
  if (screens.has_exit) text += "exit " + field(screens.exit_file) + "\n";
  for (const auto& [file, id] : screens.behind_exit) text += pair_line("behind-exit", file, id);
  text += "current " + std::to_string(screens.current) + "\n";
  text += "insert " + std::to_string(screens.insert) + "\n";
  for (const auto& [name, value] : variables.variables) text += pair_line("var", name, value);
  for (const auto& name : variables.secrets) text += "secret " + field(name) + "\n";
  text += "form-key " + field(variables.last_form_key) + "\n";
  for (const auto& name : variables.client_set) text += "client-set " + field(name) + "\n";
  char end[40];
  // The hash covers everything from the magic line to here. It is printed as 16 zero-padded
  // lowercase hex digits after "end ".
  snprintf(end, sizeof end, "%s%016" PRIx64 "\n", kEndTag, fnv1a64(text.data(), text.size()));
  return text + end;
}

bool decode_checkpoint(const std::string& text, screen_mgr::snapshot* screens,
                       engine_var::snapshot* variables, std::string* error) {
  *screens = {};
  *variables = {};
  const std::string magic = kCheckpointMagic;
  if (text.compare(0, magic.size(), magic) != 0) {
    // A file with the prefix but another version gets a reason quoting up to 16 bytes of that
    // version, stopped at its line end.
    if (text.compare(0, sizeof kMagicPrefix - 1, kMagicPrefix) == 0) {
      std::string version = text.substr(sizeof kMagicPrefix - 1, 16);
      version = version.substr(0, version.find('\n'));
      *error = "it is of version \"" + version + "\", this engine reads version 1 only";
    } else {
      *error = "it is not an engine checkpoint";
    }
    return false;
  }
  // The end line: "end " and 16 hex digits, the last line of the file.
  const size_t end_size = sizeof kEndTag - 1 + 16 + 1;
  // The end line is 21 bytes: "end ", 16 hex digits and a newline. It must start after the magic
  // and follow a newline, so a file cut anywhere, even just before its last byte, fails here.
  size_t end_at = text.size() >= end_size ? text.size() - end_size : 0;
  if (end_at < magic.size() || text.compare(end_at, sizeof kEndTag - 1, kEndTag) != 0 ||
      text.back() != '\n' || text[end_at - 1] != '\n') {
    *error = "it is incomplete (no end line)";
    return false;
  }
  char expected[17];
  snprintf(expected, sizeof expected, "%016" PRIx64, fnv1a64(text.data(), end_at));
  // The hex is compared exactly as the encoder writes it, so a hash in capitals is refused.
  if (text.compare(end_at + sizeof kEndTag - 1, 16, expected) != 0) {
    *error = "its content does not match its check sum";
    return false;
  }
  // The body leaves out the magic and the end line, so the reader sees only records, each ending
  // in a newline.
  std::string body = text.substr(magic.size(), end_at - magic.size());
  record_reader in(body);
  while (!in.at_end()) {
    if (!read_record(&in, screens, variables, error)) {
      if (error->empty()) *error = "it holds a malformed record";
      return false;
    }
  }
  // Checked only after every record is read, since decoding accepts records in any order.
  if (!positions_fit(*screens)) {
    *error = "its screen positions do not fit its screen list";
    return false;
  }
  return true;
}
