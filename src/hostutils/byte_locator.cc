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

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "byte_pattern.h"
#include "kdl_io.h"
#include "unique_fd.h"

namespace {

const char kVersion[] = "0.1";

// The file is read in pieces of this size, each into a page-aligned buffer
// (the kernel copies to an unaligned one at a fraction of the speed) and
// scanned there while it is still in the processor's cache. Copying out of
// the page cache costs less than the page faults of a fresh mapping. The
// copy is most of the time when the cache holds the file in 4 KiB pages, so
// large files are read and scanned by several threads at once, each taking
// the next piece.
const size_t kPiece = 256 * 1024;
const size_t kMaxThreads = 4;
const size_t kPiecesPerThread = 16;  // fewer pieces than this are not worth a thread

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

// What one thread found in the pieces it took; errno of a failed read.
struct search_part {
  struct byte_pattern_result found = {0, -1};
  int error = 0;
};

// Takes pieces from `*next` until all `pieces` of the file are taken. A piece
// is read with the pattern length less one bytes after it, so that it counts
// exactly the occurrences that start inside it.
void search_pieces(int fd, const unsigned char* pattern, size_t pat_len, size_t pieces,
                   std::atomic<size_t>* next, search_part* part) {
  const size_t kAlign = 4096;
  unique_malloc<unsigned char> buf(
      static_cast<unsigned char*>(aligned_alloc(kAlign, kPiece + kAlign)));
  if (!buf) {
    part->error = ENOMEM;
    return;
  }
  for (size_t k; (k = next->fetch_add(1, std::memory_order_relaxed)) < pieces;) {
    off_t offset = static_cast<off_t>(k * kPiece);
    ssize_t n = kdl_pread_all(fd, buf.get(), kPiece + pat_len - 1, offset);
    if (n < 0) {
      part->error = errno;
      return;
    }
    struct byte_pattern_result piece;
    byte_pattern_scan(buf.get(), static_cast<size_t>(n), pattern, pat_len, &piece);
    if (piece.matches == 0) continue;
    long long first = static_cast<long long>(offset) + piece.first;
    if (part->found.first < 0 || first < part->found.first) part->found.first = first;
    part->found.matches += piece.matches;
  }
}

// Scans the `filesize` bytes of the file (as a mapping of that size would
// hold them). Returns false (errno set) when a read fails.
bool scan_file(int fd, long long filesize, const unsigned char* pattern, size_t pat_len,
               struct byte_pattern_result* found) {
  static_assert(BYTE_PATTERN_MAX < 4096, "the bytes read after a piece fit its buffer");
  const size_t pieces = (static_cast<size_t>(filesize) + kPiece - 1) / kPiece;
  size_t threads = std::min<size_t>(kMaxThreads, std::thread::hardware_concurrency());
  threads = std::max<size_t>(1, std::min(threads, pieces / kPiecesPerThread));
  std::atomic<size_t> next{0};
  std::vector<search_part> parts(threads);
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t)
    helpers.emplace_back(search_pieces, fd, pattern, pat_len, pieces, &next, &parts[t]);
  search_pieces(fd, pattern, pat_len, pieces, &next, &parts[0]);
  for (std::thread& h : helpers) h.join();
  found->matches = 0;
  found->first = -1;
  for (const search_part& part : parts) {
    if (part.error != 0) {
      errno = part.error;
      return false;
    }
    found->matches += part.found.matches;
    if (part.found.first >= 0 && (found->first < 0 || part.found.first < found->first))
      found->first = part.found.first;
  }
  return true;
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
  if (!scan_file(fd.get(), filesize, pattern, static_cast<size_t>(pat_len), &found)) {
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
