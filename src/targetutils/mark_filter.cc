// mark-filter: copies the marked blocks ("@@...@@") of program text on
// standard input to standard output, one block a line, and drops the rest;
// quoted literals outside blocks are skipped so that markers inside them do
// not count. Used to pull embedded commands or notes out of source files.
//
//   mark-filter < input > blocks
//
// Exit status: 0 at the end of the input; 1 after a syntax error (input
// ended inside a literal, a block or a quoted text of a block), or when
// the input cannot be read or the output cannot be written.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kdl_io.h"
#include "mark_scanner.h"
#include "parallel_marks.h"
#include "read_ahead.h"

namespace {

// Output is written in large pieces: a system call per block would cost far
// more than the scanning itself. Input comes in large pieces from a reader
// thread, whose copies overlap the scanning; large files are scanned by
// several threads at once.
constexpr size_t kWriteSize = 64 * 1024;

bool write_stdout(const std::string& bytes) {
  return kdl_write_all(STDOUT_FILENO, bytes.data(), bytes.size()) == 0;
}

// Filters a pipe, terminal or small file: a reader thread reads ahead
// while this one scans.
filter_result scan_stream(int fd, mark_scanner* scanner, std::string* out) {
  read_ahead input(fd);
  for (;;) {
    const char* in = nullptr;
    ssize_t n = input.next(&in);
    if (n < 0) return filter_result::read_error;
    if (n == 0) return filter_result::done;
    scanner->feed(in, static_cast<size_t>(n), out);
    if (out->size() >= kWriteSize) {
      if (!write_stdout(*out)) return filter_result::write_error;
      out->clear();
    }
  }
}

int fail(const char* what) {
  fprintf(stderr, "mark-filter: %s: %s\n", what, strerror(errno));
  return 1;
}

}  // namespace

const char kUsage[] =
    "usage: mark-filter < input > blocks\n"
    "Copies the marked blocks (\"@@...@@\") of program text on standard input to\n"
    "standard output, one block a line. Takes no arguments.\n";

int main(int argc, char** argv) {
  if (argc > 1) {
    bool help = strcmp(argv[1], "--help") == 0;
    fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 1;
  }
  std::string out;
  out.reserve(2 * kWriteSize);
  mark_scanner scanner;
  filter_result result = worth_scanning_in_parallel(STDIN_FILENO)
                             ? scan_file_in_parallel(STDIN_FILENO, STDOUT_FILENO, &scanner, &out)
                             : scan_stream(STDIN_FILENO, &scanner, &out);
  if (result == filter_result::read_error) {
    // What was extracted so far is still worth having.
    int read_errno = errno;
    write_stdout(out);
    errno = read_errno;
    return fail("read error");
  }
  if (result == filter_result::write_error) return fail("write error");
  const char* error = scanner.finish(&out);
  if (!write_stdout(out)) return fail("write error");
  if (error != nullptr) {
    fprintf(stderr, "%s\n", error);
    return 1;
  }
  return 0;
}
