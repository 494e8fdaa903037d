// Opening and reading files that someone else named: real FIFOs, devices,
// sockets, links and directories are refused at once with the reason, and a
// whole read stops at its limit.

#include "regular_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "child_run.h"
#include "gtest/gtest.h"
#include "test_files.h"
#include "unique_fd.h"

namespace {

// Holds one call's return value, the errno read right after it, the bytes read and the reason
// text, so tests compare plain values.
struct read_outcome {
  int result = 0;
  int error = 0;
  std::string data;
  std::string why;
};

read_outcome read_regular(const std::string& path, size_t max_size) {
  // A non-null start means a failure passes only if it sets `*data` to null.
  char* data = reinterpret_cast<char*>(1);
  size_t size = 0;
  char why[160] = "";
  read_outcome out;
  errno = 0;
  out.result = kdl_read_regular_file(path.c_str(), max_size, &data, &size, why, sizeof why);
  out.error = errno;
  out.why = why;
  if (out.result == 0) {
    out.data.assign(data, size);
    // Even an empty file's buffer must end with the promised NUL.
    EXPECT_EQ(data[size], '\0');
    free(data);
  } else {
    EXPECT_EQ(data, nullptr);
  }
  return out;
}

// A listening Unix socket at `path`, for as long as the returned owner lives.
unique_fd bound_socket(const std::string& path) {
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path short and does not overflow it.
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // bind creates the socket file at the name, so lstat and fstat see a socket there.
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

class RegularFileTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return dir_.path() + "/" + name; }
  temp_dir dir_;
};

TEST_F(RegularFileTest, RegularFilesAreReadWholeUpToTheLimit) {
  const std::string big(300000, 'x');
  struct Case {
    std::string bytes;
    size_t limit;
  };
  // A limit of 0 still accepts an empty file, and contents exactly at the limit pass. When the
  // buffer is full, the one-byte probe finds end of file and not more data.
  const Case cases[] = {
      {"", 0}, {"", 10}, {std::string("a\0b\n", 4), 4}, {big, big.size()}, {big, 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes.size()) + " bytes, limit " + std::to_string(c.limit));
    const read_outcome r = read_regular(dir_.write_file("f", c.bytes), c.limit);
    EXPECT_EQ(r.result, 0) << r.why;
    EXPECT_EQ(r.data, c.bytes);
  }
}

// What lies at the name decides, at once: nothing here may block or be read.
TEST_F(RegularFileTest, EverythingButARegularFileIsRefusedWithoutBlocking) {
  const std::string target = dir_.write_file("target", "kept\n");
  // Opening a FIFO with no writer would block without O_NONBLOCK. Opening it for writing with no
  // reader fails with ENXIO, and lstat turns that into EINVAL.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // O_NOFOLLOW makes open fail on the link. lstat then names it a symbolic link, and errno becomes
  // ELOOP.
  ASSERT_EQ(symlink(target.c_str(), path("link").c_str()), 0);
  ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
  const unique_fd sock = bound_socket(path("sock"));
  struct Case {
    std::string path;
    int error;
    std::string why;
  };
  const Case cases[] = {
      {path("fifo"), EINVAL, "it is a FIFO, not a regular file"},
      {"/dev/zero", EINVAL, "it is a character device, not a regular file"},
      {"/dev/null", EINVAL, "it is a character device, not a regular file"},
      {path("folder"), EISDIR, "it is a directory, not a regular file"},
      {path("sock"), EINVAL, "it is a socket, not a regular file"},
      {path("link"), ELOOP, "it is a symbolic link, which is not followed"},
      {path("missing"), ENOENT, "cannot open it: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const read_outcome r = read_regular(c.path, 1 << 20);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.why, c.why);
    // A missing name is not tried for writing, because O_CREAT would create it as a regular file
    // and succeed.
    if (c.error == ENOENT) continue;
    // For writing too, and a refused file is never truncated.
    char why[160] = "";
    errno = 0;
    EXPECT_EQ(kdl_open_regular(c.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, why, sizeof why),
              -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(std::string(why), c.why);
  }
  // The link's target keeps its contents, so O_TRUNC never reached it through the link.
  EXPECT_EQ(read_file(target), "kept\n");
}

// A file bigger than the limit is refused before it is read; one that only
// shows its size while read (as /proc files do, with st_size 0) is refused
// at the limit.
TEST_F(RegularFileTest, FilesBeyondTheLimitAreRefused) {
  const std::string sparse = path("sparse");
  {
    unique_fd fd(open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // ftruncate sets a size one byte past 1 MiB without writing data, so the st_size check refuses
    // the file before any read.
    ASSERT_EQ(ftruncate(fd.get(), (1 << 20) + 1), 0);
  }
  struct Case {
    std::string path;
    size_t limit;
    std::string why;
  };
  const Case cases[] = {
      {dir_.write_file("eleven", "eleven byte"), 10, "it is larger than 10 bytes"},
      {sparse, 1 << 20, "it is larger than 1 MiB"},
      {"/proc/self/status", 100, "it is larger than 100 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const read_outcome r = read_regular(c.path, c.limit);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, EFBIG);
    EXPECT_EQ(r.why, c.why);
  }
  // Under a 1 MiB limit the same file reads whole, so the refusal above came only from the limit.
  EXPECT_EQ(read_regular("/proc/self/status", 1 << 20).result, 0);
}

TEST_F(RegularFileTest, KeptDescriptorBlocksClosesOnExecAndTruncatesOnlyWhenAsked) {
  const std::string file = dir_.write_file("log", "old lines\n", 0644);
  char why[160] = "";
  unique_fd kept(kdl_open_regular(file.c_str(), O_WRONLY | O_CREAT, 0600, why, sizeof why));
  ASSERT_TRUE(kept) << why;
  // O_NONBLOCK was used only while opening and is cleared once the file is known to be regular.
  EXPECT_EQ(fcntl(kept.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(kept.get(), F_GETFD) & FD_CLOEXEC, 0);
  // Without O_TRUNC the old contents stay.
  EXPECT_EQ(read_file(file), "old lines\n");
  unique_fd emptied(kdl_open_regular(file.c_str(), O_WRONLY | O_TRUNC, 0, why, sizeof why));
  ASSERT_TRUE(emptied) << why;
  // O_TRUNC takes effect only after the regular-file check, through ftruncate.
  EXPECT_EQ(read_file(file), "");
  unique_fd created(
      kdl_open_regular(path("new").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600, why, sizeof why));
  ASSERT_TRUE(created) << why;
  struct stat st;
  ASSERT_EQ(fstat(created.get(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
