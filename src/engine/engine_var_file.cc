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
// Loading reads only the quoted lines; everything else is comment.

#include <cstdio>
#include <string>

#include "atomic_file.h"
#include "engine_var.h"
#include "screen_mgr.h"
#include "trace.h"
#include "var_file_header.h"

struct engine_var::file_reader {
  int counter = 0;  // double quotes seen on this line; 4 marks a comment
  std::string name;
  std::string value;
};

int engine_var::write(const std::string& filename) {
  TRACE_FN(kTraceFlow | kTraceFunction, "%s\n", filename.c_str());
  // The whole text is built first and replaces the file in one rename: a
  // kill or a full disk leaves the previous answers as they were.
  std::string text = var_file_header();
  {
    CHECKED_LOCK(engine_var_mutex);
    text += listLocked(":", listing::file_lines);
  }
  if (screens_ != nullptr) {
    for (const auto& [file_name, id] : screens_->listScreens()) {
      text += "\n#\n# File: " + file_name + "\n# id:   " + id + "\n#\n";
      if (id.empty()) continue;
      CHECKED_LOCK(engine_var_mutex);
      text += listLocked(id + ":", listing::file_lines);
    }
  }
  std::string err;
  if (!replace_file_atomically(filename, text, &err)) {
    TRACE(kTraceError, "Unable to open variable file %s\n", filename.c_str());
    TRACE(kTraceError, "Variables not saved: %s\n", err.c_str());
    return -1;
  }
  return 0;
}

int engine_var::read(const std::string& filename) {
  TRACE_FN(kTraceFlow | kTraceFunction, " %s\n", filename.c_str());
  FILE* file = fopen(filename.c_str(), "re");
  if (file == nullptr) {
    TRACE(kTraceError, "Unable to open variable file %s\n", filename.c_str());
    return -1;
  }
  CHECKED_LOCK(engine_var_mutex);
  // Loaded values replace stored ones, even while defaults are being taken.
  bool saved_change = varChange;
  varChange = true;
  file_reader reader;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, file)) > 0) readChunkLocked(&reader, buf, n);
  varChange = saved_change;
  fclose(file);
  return 0;
}

void engine_var::readChunkLocked(file_reader* reader, const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    char c = data[i];
    if (c == '\n') {
      if (!reader->name.empty()) {
        setVarLocked(reader->name, "");
        setVarLocked(reader->name, reader->value);
      }
      *reader = file_reader();
    } else if (c == '#' && reader->counter == 0) {
      reader->counter = 4;
    } else if (c == '"') {
      ++reader->counter;
    } else if (reader->counter == 1) {
      reader->name += c;
    } else if (reader->counter == 3) {
      reader->value += c;
    }
  }
}
