// The variable file: how the store is saved to and loaded from text.
//
//   #
//   # Install by user: <output of id>
//   #              on: <date>
//
//   #
//   # Global Data
//   #
//   "name" = "value"            (variables of keyless forms, names beginning with ":")
//
//   #
//   # File: <screen program>
//   # id:   <screen id>
//   #
//   "id:name" = "value"         (the variables of that screen's form)
//
//   #
//   # Form: <form key>
//   #
//   "key:name" = "value"        (a form no list screen has shown yet:
//                                answers loaded before the walk got there;
//                                names without a form key come under
//                                "# No form")
//
//   #
//   # Set by a screen, not a form field
//   #
//   "install:job" = "3"         (set by a client's put: a screen's own
//                                bookkeeping, no answer to a form)
//
// Every variable but the engine's own "version" and submit buttons is
// saved, so that loading a saved file and saving it again loses nothing.
// Loading reads only the quoted lines; everything else is comment.
//
// A value that holds a double quote or a line feed cannot stand between two
// quotes on one line as it is. Such a value is written escaped, marked by the
// word "escaped" between the "=" and the value's opening quote:
//
//   "id:notes" = escaped "first line\nsecond \"quoted\" line\\"
//
// where "\n" stands for a line feed, "\"" for a double quote and "\\" for a
// backslash (a backslash before any other character stands for itself). Every
// other value is written as it is, without any escaping, exactly as files
// were always written, and a line without the mark is read as it always was:
// old files load unchanged. (Read by an engine that predates the mark, an
// escaped line gives the value with its escapes as written.)

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "atomic_file.h"
#include "engine_var.h"
#include "regular_file.h"
#include "screen_mgr.h"
#include "trace.h"
#include "unique_fd.h"
#include "var_file_header.h"

namespace {

constexpr char kEscapedMark[] = "escaped";

// A variable file bigger than this is refused: far beyond any installer's
// answers, and small enough to be read whole into memory.
constexpr size_t kMaxVariableFileSize = 256 << 20;

// The text between a line's name and value, "=" and the mark excepted,
// is what tells an escaped line; nothing longer needs keeping.
constexpr size_t kMarkRoom = 32;

// A saved line ends at its fourth double quote and its line feed; a name
// holding either would load back as something else (values are escaped).
bool representable_in_file(const std::string& name) {
  return name.find_first_of("\"\n") == std::string::npos;
}

// The form key of a variable's listed name: everything before its last
// ":" (item names hold none), or "" for a name without one.
std::string form_key_of(const std::string& name) {
  size_t colon = name.rfind(':');
  return colon == std::string::npos ? std::string() : name.substr(0, colon);
}

bool needs_escape(const std::string& value) {
  return value.find_first_of("\"\n") != std::string::npos;
}

std::string escaped(const std::string& value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

// True when the text between the second and third quote of a line is
// " = escaped " (blanks free).
bool marks_escaped(const std::string& between) {
  std::string word;
  for (char c : between) {
    if (c != ' ' && c != '\t') word += c;
  }
  return word == std::string("=") + kEscapedMark;
}

}  // namespace

struct engine_var::file_reader {
  int counter = 0;  // double quotes seen on this line; 4 marks a comment
  std::string name;
  std::string value;
  std::string between;       // text between the name and the value, cut short
  bool escaped = false;      // the line carries the escaped mark
  bool after_slash = false;  // inside an escaped value, after a backslash
};

std::string engine_var::fileLine(const std::string& name, const std::string& value) {
  if (!needs_escape(value)) return "\"" + name + "\" = \"" + value + "\"\n";
  return "\"" + name + "\" = " + kEscapedMark + " \"" + escaped(value) + "\"\n";
}

int engine_var::write(const std::string& filename) {
  TRACE_FN(kTraceFlow | kTraceFunction, "%s\n", filename.c_str());
  // The whole text is built first and replaces the file in one rename: a
  // kill or a full disk leaves the previous answers as they were.
  std::vector<std::pair<std::string, std::string>> listed;
  if (screens_ != nullptr) listed = screens_->listScreens();
  std::string text = var_file_header();
  {
    CHECKED_LOCK(engine_var_mutex);
    text += fileBodyLocked(listed);
  }
  std::string err;
  if (!replace_file_atomically(filename, text, &err)) {
    TRACE(kTraceError, "Unable to open variable file %s\n", filename.c_str());
    TRACE(kTraceError, "Variables not saved: %s\n", err.c_str());
    return -1;
  }
  return 0;
}

std::string engine_var::fileBodyLocked(
    const std::vector<std::pair<std::string, std::string>>& screens) {
  std::set<std::string> written;
  std::map<std::string, std::string> client_lines;
  // The line of one variable for the section at hand: "" for one that is not
  // saved, or that goes to the section of variables set by a client (the
  // global section keeps those too: any name beginning with ":" goes there).
  // The lambdas run within this call, under the store's lock.
  auto line = [&](const std::string& stored, const std::string& value,
                  bool global = false) REQUIRES(engine_var_mutex) {
    written.insert(stored);
    if (stored == "version" || stored.find(kSubmitMarker) != std::string::npos)
      return std::string();
    std::string name = listedName(stored);
    if (!representable_in_file(name)) {
      TRACE(kTraceError, "Variable %s not saved: a double quote or a line feed cannot be stored\n",
            name.c_str());
      return std::string();
    }
    if (global || client_set.count(name) == 0) return fileLine(name, value);
    client_lines[name] = fileLine(name, value);
    return std::string();
  };
  auto section = [&](const std::string& prefix, bool global = false) REQUIRES(engine_var_mutex) {
    std::string lines;
    for (auto it = variables.lower_bound(prefix);
         it != variables.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
      lines += line(it->first, it->second, global);
    return lines;
  };
  std::string text = section(":", true);
  for (const auto& [file_name, id] : screens) {
    text += "\n#\n# File: " + file_name + "\n# id:   " + id + "\n#\n";
    if (!id.empty()) text += section(id + ":");
  }
  // What no section took: the forms of screens not shown yet, per form key.
  std::map<std::string, std::string> forms;
  for (const auto& [stored, value] : variables) {
    if (written.count(stored) == 0) forms[form_key_of(listedName(stored))] += line(stored, value);
  }
  for (const auto& [key, lines] : forms) {
    if (lines.empty()) continue;
    text += (key.empty() ? std::string("\n#\n# No form") : "\n#\n# Form: " + key) + "\n#\n" + lines;
  }
  if (!client_lines.empty()) {
    text += "\n#\n" + std::string(kClientSetHeading) + "\n#\n";
    for (const auto& [name, client_line] : client_lines) text += client_line;
  }
  return text;
}

int engine_var::read(const std::string& filename) {
  TRACE_FN(kTraceFlow | kTraceFunction, " %s\n", filename.c_str());
  // The whole file is read before the store is locked: whatever a client
  // names (a FIFO, a device, a file without end) is refused at once, and a
  // file that cannot be read whole loads nothing.
  char* data = nullptr;
  size_t size = 0;
  char why[256];
  if (kdl_read_regular_file(filename.c_str(), kMaxVariableFileSize, &data, &size, why,
                            sizeof why) != 0) {
    TRACE(kTraceError, "Unable to open variable file %s\n", filename.c_str());
    TRACE(kTraceError, "Variables not loaded from %s: %s\n", filename.c_str(), why);
    return -1;
  }
  const unique_malloc<char> owned(data);
  CHECKED_LOCK(engine_var_mutex);
  // Loaded values replace stored ones, even while defaults are being taken.
  bool saved_change = varChange;
  varChange = true;
  file_reader reader;
  readChunkLocked(&reader, data, size);
  varChange = saved_change;
  return 0;
}

void engine_var::readChunkLocked(file_reader* reader, const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    char c = data[i];
    if (c == '\n') {
      if (!reader->name.empty()) {
        setVarLocked(reader->name, "");
        setVarLocked(reader->name, reader->value);
        // An answer now, whatever set it in the run that saved it.
        client_set.erase(listedName(reader->name));
      }
      *reader = file_reader();
    } else if (reader->counter == 3 && reader->escaped && (reader->after_slash || c == '\\')) {
      if (!reader->after_slash) {
        reader->after_slash = true;
        continue;
      }
      reader->after_slash = false;
      if (c == 'n') {
        reader->value += '\n';
      } else if (c == '"' || c == '\\') {
        reader->value += c;
      } else {
        reader->value += '\\';
        reader->value += c;
      }
    } else if (c == '#' && reader->counter == 0) {
      reader->counter = 4;
    } else if (c == '"') {
      ++reader->counter;
      if (reader->counter == 3) reader->escaped = marks_escaped(reader->between);
    } else if (reader->counter == 2) {
      if (reader->between.size() < kMarkRoom) reader->between += c;
    } else if (reader->counter == 1) {
      reader->name += c;
    } else if (reader->counter == 3) {
      reader->value += c;
    }
  }
}
