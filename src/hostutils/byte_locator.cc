// byte-locator: prints the offset of the first occurrence of a byte sequence
// in a file, so that build scripts can patch or cut an image there.
//
//   byte-locator filename pattern_bytes...
//
// Each pattern byte is its own argument, in decimal, hexadecimal ("0x41") or
// octal ("0101"). Exit status: 0 found, 1 usage, 2 not found, 3 the file
// cannot be opened, 4 the file cannot be read (an empty file included; it
// reports "mmap error", as scripts know it).

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "byte_pattern.h"
#include "unique_fd.h"

namespace {

const char kVersion[] = "0.1";

// The file is read in pieces of this size into one buffer and scanned
// there. Copying out of the page cache costs less than the page faults of a
// fresh mapping, whether the cache holds the file in 4 KiB or in 2 MiB
// pages, and a piece this size stays in the processor's cache between the
// copy and the scan.
const size_t kPiece = 256 * 1024;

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
void close_file(unique_fd* fd, const char* program, const char* filename) {
  if (fd->close() != 0) fprintf(stderr, "%s: error %d closing '%s'\n", program, errno, filename);
}

// Scans the whole file from its current offset. Each piece is scanned
// together with the pattern length less one bytes before it, so that an
// occurrence across two pieces is found once. Pieces are read to a
// page-aligned place, with those bytes kept just before it: the kernel
// copies to an unaligned destination at a fraction of the speed. Returns
// false (errno set) when a read fails.
bool scan_file(int fd, const unsigned char* pattern, size_t pat_len,
               struct byte_pattern_result* found) {
  found->matches = 0;
  found->first = -1;
  const size_t kAlign = 4096;  // room for the kept bytes, and the alignment
  static_assert(BYTE_PATTERN_MAX < kAlign, "the kept bytes fit before the piece");
  unique_malloc<unsigned char> buf(
      static_cast<unsigned char*>(aligned_alloc(kAlign, kAlign + kPiece)));
  if (!buf) return false;
  unsigned char* const piece_at = buf.get() + kAlign;
  size_t carried = 0;    // bytes kept from the previous piece, just before piece_at
  long long offset = 0;  // file offset of piece_at - carried
  for (;;) {
    ssize_t n = read(fd, piece_at, kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    const unsigned char* start = piece_at - carried;
    size_t have = carried + static_cast<size_t>(n);
    struct byte_pattern_result piece;
    byte_pattern_scan(start, have, pattern, pat_len, &piece);
    if (piece.matches > 0 && found->first < 0) found->first = offset + piece.first;
    found->matches += piece.matches;
    size_t keep = have < pat_len - 1 ? have : pat_len - 1;
    memmove(piece_at - keep, start + have - keep, keep);
    offset += static_cast<long long>(have - keep);
    carried = keep;
  }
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
  unique_fd fd(open(filename, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    fprintf(stderr, "%s: cannot open '%s'\n", program, filename);
    return 3;
  }
  // Sizes and offsets are printed in full: images past 2 GiB are real.
  struct stat st;
  long long filesize = fstat(fd.get(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  fprintf(stderr, "filesize: %lld\n", filesize);
  // An empty file (or one whose size is unknown) has always been refused as
  // a mapping of nothing would be.
  if (filesize <= 0) {
    fprintf(stderr, "mmap error = %d\n", EINVAL);
    close_file(&fd, program, filename);
    return 4;
  }
  posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  struct byte_pattern_result found;
  if (!scan_file(fd.get(), pattern, static_cast<size_t>(pat_len), &found)) {
    fprintf(stderr, "read error = %d\n", errno);
    close_file(&fd, program, filename);
    return 4;
  }
  close_file(&fd, program, filename);

  fprintf(stderr, "number of pattern matches = %lld\n", found.matches);
  fprintf(stderr, "%lld\n", found.first);
  printf("%lld\n", found.first);
  return found.first >= 0 ? 0 : 2;
}
