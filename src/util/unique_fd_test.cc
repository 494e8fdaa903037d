// The owners close exactly once: on scope exit, on reset, on move-assign over
// a held descriptor; never after release or after being moved from.

#include "unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <utility>

#include "gtest/gtest.h"

namespace {

// A closed descriptor makes fcntl fail with EBADF; success or any other error counts as open, and
// errno is read only after a failure.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int open_null() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFdTest, ClosesOnceWhateverPathLetsItGo) {
  // Each is_open check runs before the next open_null, because open may hand a just-closed number
  // out again.
  int a = open_null();
  { unique_fd owner(a); }
  EXPECT_FALSE(is_open(a)) << "scope exit";

  int b = open_null(), c = open_null();
  unique_fd owner(b);
  owner.reset(c);
  EXPECT_FALSE(is_open(b)) << "reset";
  EXPECT_TRUE(is_open(c));

  unique_fd moved(std::move(owner));
  // The moved-from owner holds -1, so its destructor at the end of the test closes nothing.
  EXPECT_FALSE(owner.valid());
  EXPECT_EQ(moved.get(), c);

  int d = open_null();
  unique_fd other(d);
  // Move-assignment is reset(other.release()): d is closed and c changes owner without being
  // closed.
  other = std::move(moved);
  EXPECT_FALSE(is_open(d)) << "move-assign over a held descriptor";
  EXPECT_TRUE(is_open(c));

  int e = other.release();
  EXPECT_EQ(e, c);
  EXPECT_FALSE(other.valid());
  EXPECT_TRUE(is_open(e)) << "release hands it over open";
  ::close(e);
}

TEST(UniqueFdTest, ClosingKeepsTheErrnoOfTheFailureBeingReported) {
  unique_fd owner(open_null());
  errno = ENOSPC;
  owner.reset();
  EXPECT_EQ(errno, ENOSPC);
  // An empty owner returns 0 without calling ::close.
  EXPECT_EQ(owner.close(), 0) << "closing nothing succeeds";
}

TEST(UniqueFdTest, PipeEndsAreOwnedAndWork) {
  int r = -1;
  {
    unique_pipe p;
    ASSERT_TRUE(p.open(O_CLOEXEC)) << strerror(errno);
    r = p.read_end.get();
    ASSERT_EQ(write(p.write_end.get(), "x", 1), 1);
    ASSERT_EQ(p.write_end.close(), 0);
    char buf[2];
    EXPECT_EQ(read(r, buf, sizeof buf), 1);
    // Read returns 0 only because no write end of the pipe is left open; otherwise it would block.
    EXPECT_EQ(read(r, buf, sizeof buf), 0) << "the write end is closed";
  }
  EXPECT_FALSE(is_open(r));
}

TEST(UniqueFdTest, StreamAndMallocOwnersRelease) {
  char* text = strdup("owned");
  unique_malloc<char> owned(text);
  EXPECT_STREQ(owned.get(), "owned");

  // Every entry and the vector go (the leak checker of the sanitizer build
  // sees any that stays); an empty vector holds only its null slot.
  for (size_t entries : {0, 3}) {
    SCOPED_TRACE(entries);
    // calloc zeroes every slot, so vector[entries] is the null at which argv_freer stops; with 0
    // entries it frees only the vector.
    char** vector = static_cast<char**>(calloc(entries + 1, sizeof(char*)));
    ASSERT_NE(vector, nullptr);
    for (size_t i = 0; i < entries; ++i) vector[i] = strdup("entry");
    unique_argv argv(vector);
    EXPECT_EQ(argv[entries], nullptr);
    if (entries > 0) {
      EXPECT_STREQ(argv[0], "entry");
    }
  }

  unique_file f(fopen("/dev/null", "re"));
  ASSERT_TRUE(f);
  // The number is taken before reset, since the FILE is gone afterwards.
  int fd = fileno(f.get());
  f.reset();
  EXPECT_FALSE(is_open(fd));
}

TEST(UniqueFdTest, DirectoryOwnerClosesItsDescriptorAndKeepsErrno) {
  unique_dir d(opendir("/"));
  ASSERT_TRUE(d) << strerror(errno);
  int fd = dirfd(d.get());
  EXPECT_TRUE(is_open(fd));
  errno = ENOENT;
  d.reset();
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(is_open(fd));
}

}  // namespace
