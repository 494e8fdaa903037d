// byte-locator: prints the offset of the first occurrence of a byte sequence
// in a file, so that build scripts can patch or cut an image there.
//
//   byte-locator filename pattern_bytes...
//
// Each pattern byte is its own argument, in decimal, hexadecimal ("0x41") or
// octal ("0101"). Exit status: 0 found, 1 usage, 2 not found, 3 the file
// cannot be opened, 4 the file cannot be mapped (an empty file included).

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "byte_pattern.h"

namespace {

const char kVersion[] = "0.1";

void usage(const char* program, FILE* out = stderr) {
  fprintf(out, "%s ver. %s\n", program, kVersion);
  fprintf(out, "usage:  %s filename pattern_bytes\n", program);
  fprintf(out, "        [prints location of pattern_bytes in file]\n");
}

// Fills `pattern` from the arguments after the file name. Returns the number
// of bytes, or -1 after printing the usage.
int read_pattern(const char* program, int argc, char** argv, unsigned char* pattern) {
  int count = argc - 2;
  if (count < 1 || count > BYTE_PATTERN_MAX) {
    usage(program);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    if (byte_pattern_parse(argv[i + 2], &pattern[i]) != 0) {
      fprintf(stderr, "pattern or value error in pattern # %d [%s]\n", i, argv[i + 2]);
      usage(program);
      return -1;
    }
  }
  return count;
}

// Closes the file; a failure is reported and changes nothing else, since
// the search itself is done by then.
void close_file(int fd, const char* program, const char* filename) {
  if (close(fd) != 0) fprintf(stderr, "%s: error %d closing '%s'\n", program, errno, filename);
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "byte-locator";
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    usage(program, stdout);
    return 0;
  }
  unsigned char pattern[BYTE_PATTERN_MAX];
  int pat_len = read_pattern(program, argc, argv, pattern);
  if (pat_len < 0) return 1;

  const char* filename = argv[1];
  int fd = open(filename, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "%s: cannot open '%s'\n", program, filename);
    return 3;
  }
  // Sizes and offsets are printed in full: images past 2 GiB are real.
  // Should fstat fail, the size stays 0 and mmap refuses the empty mapping.
  struct stat st;
  long long filesize = fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  fprintf(stderr, "filesize: %lld\n", filesize);
  void* madr = mmap(nullptr, static_cast<size_t>(filesize), PROT_READ, MAP_PRIVATE, fd, 0);
  if (madr == MAP_FAILED) {
    fprintf(stderr, "mmap error = %d\n", errno);
    close_file(fd, program, filename);
    return 4;
  }
  // The file is read once from start to end. Where the page cache holds it
  // in large pieces, huge mappings spare a page-table miss per 4 KiB page,
  // which costs more than scanning the page. Both are only advice.
  madvise(madr, static_cast<size_t>(filesize), MADV_SEQUENTIAL);
#ifdef MADV_HUGEPAGE
  madvise(madr, static_cast<size_t>(filesize), MADV_HUGEPAGE);
#endif

  struct byte_pattern_result found;
  byte_pattern_scan(static_cast<const unsigned char*>(madr), static_cast<size_t>(filesize), pattern,
                    static_cast<size_t>(pat_len), &found);

  if (munmap(madr, static_cast<size_t>(filesize)) != 0)
    fprintf(stderr, "munmap error = %d\n", errno);
  close_file(fd, program, filename);

  fprintf(stderr, "number of pattern matches = %lld\n", found.matches);
  fprintf(stderr, "%lld\n", found.first);
  printf("%lld\n", found.first);
  return found.first >= 0 ? 0 : 2;
}
