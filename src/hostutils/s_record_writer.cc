// s-record-writer: turns a raw image into Motorola S-record text on standard
// output, for boot loaders and flash tools that load S-records.
//
//   s-record-writer [-h] [-s hexaddr] filename
//
// Without -h the first 64 KiB of the image are left out; data is placed from
// address 0x200000 unless -s gives another start. The termination record
// always names 0x200000.

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kdl_io.h"
#include "srec_format.h"
#include "unique_fd.h"

namespace {

const char kUsage[] = "Usage: %s [-h] [-s hexaddr] filename\n";

const off_t kSkippedBytes = 65536;
const uint32_t kDefaultStart = 0x200000;

// Reads are a whole number of records long, so every record but the image's
// last holds SREC_DATA_MAX bytes, whatever the read size.
const size_t kInputSize = 2048 * SREC_DATA_MAX;
// Output goes out in 2 MiB writes: an output file's page cache then takes it
// in large pages, which cost less to fill (a 64 MiB image took 15% less
// processor time than in 256 KiB writes).
const size_t kOutputSize = 2 * 1024 * 1024;

struct options {
  bool skip_head = true;
  uint32_t start = kDefaultStart;
  const char* filename = nullptr;
};

// Standard output, written in large pieces.
struct output {
  char buf[kOutputSize];
  size_t used = 0;
};

[[noreturn]] void usage(const char* program) {
  fprintf(stderr, kUsage, program);
  exit(2);
}

[[noreturn]] void fail(const char* what) {
  perror(what);
  exit(2);
}

options parse_options(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "s-record-writer";
  options opts;
  int i = 1;
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    printf(kUsage, program);
    exit(0);
  }
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "-h") == 0) {
      opts.skip_head = false;
    } else if (strcmp(argv[i], "-s") == 0) {
      if (i + 1 >= argc || srec_parse_address(argv[i + 1], &opts.start) != 0) usage(program);
      ++i;
    } else {
      usage(program);
    }
  }
  // Exactly the file name must follow the options.
  if (argc - i != 1) usage(program);
  opts.filename = argv[i];
  return opts;
}

// Reads until `want` bytes or end of file. Returns the count, or -1 on a
// read error with errno set.
ssize_t read_fully(int fd, unsigned char* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = read(fd, buf + got, want - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

void flush(output* out) {
  if (kdl_write_all(STDOUT_FILENO, out->buf, out->used) != 0) fail("write");
  out->used = 0;
}

void put_text(output* out, const char* text) {
  size_t len = strlen(text);
  if (kOutputSize - out->used < len) flush(out);
  memcpy(out->buf + out->used, text, len);
  out->used += len;
}

// Leaves out the first kSkippedBytes. Pipes cannot seek, so there they are
// read and dropped. A shorter file simply yields no data.
void skip_head(int fd) {
  if (lseek(fd, kSkippedBytes, SEEK_SET) >= 0) return;
  if (errno != ESPIPE) fail("lseek");
  unsigned char scratch[4096];
  for (off_t left = kSkippedBytes; left > 0;) {
    size_t want =
        left < static_cast<off_t>(sizeof scratch) ? static_cast<size_t>(left) : sizeof scratch;
    ssize_t n = read_fully(fd, scratch, want);
    if (n < 0) fail("read");
    if (n == 0) return;
    left -= n;
  }
}

// Writes `len` bytes as records from *address on and advances it. Data that
// would pass the top of the 32-bit address space is refused rather than
// wrapped to address 0, where it would overwrite whatever lives there; the
// address is kept in 64 bits so that ending exactly at the top is allowed.
void put_records(output* out, const char* program, const unsigned char* data, size_t len,
                 uint64_t* address) {
  for (size_t at = 0; at < len; at += SREC_DATA_MAX) {
    size_t n = len - at;
    if (n > SREC_DATA_MAX) n = SREC_DATA_MAX;
    if (*address + n > UINT64_C(0x100000000)) {
      flush(out);
      fprintf(stderr, "%s: data reaches past address FFFFFFFF\n", program);
      exit(2);
    }
    if (kOutputSize - out->used < SREC_S3_MAX) flush(out);
    out->used += srec_write_s3(static_cast<uint32_t>(*address), data + at, n, out->buf + out->used);
    *address += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  options opts = parse_options(argc, argv);
  unique_fd fd(open(opts.filename, O_RDONLY | O_CLOEXEC));
  if (!fd) fail("open");
  if (opts.skip_head) skip_head(fd.get());

  static output out;
  static unsigned char in[kInputSize];
  put_text(&out, SREC_HEADER);
  uint64_t address = opts.start;
  for (;;) {
    ssize_t n = read_fully(fd.get(), in, sizeof in);
    if (n < 0) {
      // Without the termination record the cut-short output cannot pass
      // for a whole image.
      int read_errno = errno;
      flush(&out);
      errno = read_errno;
      fail("read");
    }
    put_records(&out, argv[0], in, static_cast<size_t>(n), &address);
    if (static_cast<size_t>(n) < sizeof in) break;
  }
  put_text(&out, SREC_TERMINATION);
  flush(&out);
  return 0;
}
