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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "engine_var.h"
#include "screen_mgr.h"
#include "trace.h"

namespace {

// The output of `command` run through the shell, without its final line
// end; nothing when it cannot be started.
std::string command_output(const char* command) {
  std::string out;
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) return out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fileno(pipe), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;  // the engine's SIGCHLD does not restart calls
    if (n <= 0) break;
    out.append(buf, n);
  }
  pclose(pipe);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string file_header() {
  return "#\n# Install by user: " + command_output("id") +
         "\n#              on: " + command_output("date -u '+%a, %d %b %Y %H:%M:%S %Z'") +
         "\n\n#\n# Global Data\n#\n";
}

// Creates or truncates `filename` for writing with mode 0600: the file
// carries what was typed into password fields.
FILE* create_private(const std::string& filename) {
  int fd = open(filename.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  fchmod(fd, 0600);
  FILE* file = fdopen(fd, "w+");
  if (file == nullptr) close(fd);
  return file;
}

}  // namespace

struct engine_var::file_reader {
  int counter = 0;  // double quotes seen on this line; 4 marks a comment
  std::string name;
  std::string value;
};

int engine_var::write(const std::string& filename) {
  TRACE_FN(kTraceFlow | kTraceFunction, "%s\n", filename.c_str());
  FILE* file = create_private(filename);
  if (file == nullptr) {
    TRACE(kTraceError, "Unable to open variable file %s\n", filename.c_str());
    return -1;
  }
  std::string text = file_header();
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
  bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
  if (fclose(file) != 0 || !written) {
    TRACE(kTraceError, "Unable to write variable file %s\n", filename.c_str());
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
