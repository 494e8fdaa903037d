// The tracer system calls through the host stand-in: ids, errors, the lines
// it records, and that the raw call numbers are never issued on this host.

#include "kernel_tracer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_files.h"

namespace {

namespace fs = std::filesystem;

// The name is copied without a terminator when it fills the field; the zeroed struct gives shorter
// names trailing zeros. Only name and checksum vary, so they alone set the description bytes the
// log records.
kernel_tracer_facility Facility(const char* name, uint32_t checksum) {
  kernel_tracer_facility f{};
  std::memcpy(f.name, name, std::min(sizeof f.name, std::strlen(name)));
  f.event_count = 6;
  f.alignment = 4;
  f.checksum = checksum;
  f.int_size = f.long_size = f.pointer_size = f.size_t_size = 4;
  return f;
}

class KernelTracerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kernel_tracer_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    log_ = dir_ / "tracer.log";
    kernel_tracer_standin_reset();
  }
  void TearDown() override {
    // Unsetting the variable keeps the next test from writing to a log whose directory is about to
    // be removed.
    unsetenv(KERNEL_TRACER_LOG_ENV);
    fs::remove_all(dir_);
  }
  void Load() { setenv(KERNEL_TRACER_LOG_ENV, log_.c_str(), 1); }
  std::string Log() const { return read_file(log_); }

  fs::path dir_;
  fs::path log_;
};

TEST_F(KernelTracerTest, WithoutTracerBothCallsFailWithEnosysAndIdStaysZero) {
  unsetenv(KERNEL_TRACER_LOG_ENV);
  const auto f = Facility("user_generic", 0xB1865E44);
  int id = 0;
  // errno is cleared before each call so the check sees the value this call set.
  errno = 0;
  EXPECT_EQ(kernel_tracer_register_facility(&id, &f), -1);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(id, 0);
  errno = 0;
  EXPECT_EQ(kernel_tracer_log_event(32, 0, "abcd", 4, 0, 0), -1);
  EXPECT_EQ(errno, ENOSYS);
  setenv(KERNEL_TRACER_LOG_ENV, "", 1);  // empty counts as absent
  EXPECT_EQ(kernel_tracer_register_facility(&id, &f), -1);
  EXPECT_EQ(errno, ENOSYS);
  // No call with the variable unset or empty creates the log.
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(KernelTracerTest, RegistrationAssignsIdsAndRecordsTheDescriptionBytes) {
  Load();
  const auto generic = Facility("user_generic", 0xB1865E44);
  const auto other = Facility("other", 0x01020304);
  const auto generic_v2 = Facility("user_generic", 0x11111111);
  struct Case {
    const kernel_tracer_facility* description;
    int id;
  };
  // Ids follow first sight: a repeat of the same name and checksum gets 32 again, and the same
  // name with a new checksum gets the next free id, 34.
  const Case cases[] = {{&generic, 32}, {&other, 33}, {&generic, 32}, {&generic_v2, 34}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description->name);
    int id = 0;
    ASSERT_EQ(kernel_tracer_register_facility(&id, c.description), 0);
    EXPECT_EQ(id, c.id);
  }
  // Held once because the first and third lines are identical; every registration, the repeat
  // included, writes its own line.
  const std::string generic_hex =
      "757365725f67656e657269630000000000000000000000000000000000000000"
      "0600000004000000445e86b104000000040000000400000004000000";
  EXPECT_EQ(Log(),
            "register name=user_generic checksum=0xb1865e44 id=32 description=" + generic_hex +
                "\n"
                "register name=other checksum=0x01020304 id=33 description="
                "6f74686572000000000000000000000000000000000000000000000000000000"
                "06000000040000000403020104000000040000000400000004000000\n"
                "register name=user_generic checksum=0xb1865e44 id=32 description=" +
                generic_hex +
                "\n"
                "register name=user_generic checksum=0x11111111 id=34 description="
                "757365725f67656e657269630000000000000000000000000000000000000000"
                "06000000040000001111111104000000040000000400000004000000\n");
}

TEST_F(KernelTracerTest, BadRegistrationsFailAndLeaveTheIdAlone) {
  Load();
  auto unterminated = Facility("", 1);
  std::memset(unterminated.name, 'x', sizeof unterminated.name);
  const auto empty = Facility("", 1);
  const auto good = Facility("good", 1);
  struct Case {
    const char* what;
    bool null_id;
    const kernel_tracer_facility* description;
    int error;
  };
  const Case cases[] = {
      {"unterminated name", false, &unterminated, EINVAL},
      {"empty name", false, &empty, EINVAL},
      {"null description", false, nullptr, EFAULT},
      {"null id", true, &good, EFAULT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Preset to 7 so the check shows a failing call never writes the id; none of these calls
    // creates the log.
    int id = 7;
    errno = 0;
    EXPECT_EQ(kernel_tracer_register_facility(c.null_id ? nullptr : &id, c.description), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(id, 7);
  }
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(KernelTracerTest, FullFacilityTableFailsWithEnospc) {
  Load();
  // The table holds KERNEL_TRACER_MAX_USER_FACILITIES distinct names with consecutive ids from
  // KERNEL_TRACER_FIRST_USER_FACILITY; one more distinct name fails with ENOSPC and leaves id at
  // 0.
  for (int i = 0; i < KERNEL_TRACER_MAX_USER_FACILITIES; ++i) {
    const auto f = Facility(("f" + std::to_string(i)).c_str(), 1);
    int id = 0;
    ASSERT_EQ(kernel_tracer_register_facility(&id, &f), 0);
    EXPECT_EQ(id, KERNEL_TRACER_FIRST_USER_FACILITY + i);
  }
  const auto one_more = Facility("one-more", 1);
  int id = 0;
  errno = 0;
  EXPECT_EQ(kernel_tracer_register_facility(&id, &one_more), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(id, 0);
}

TEST_F(KernelTracerTest, UnwritableLogFailsTheCall) {
  // The parent directory does not exist, so the log cannot be opened and both calls fail with the
  // open's ENOENT.
  setenv(KERNEL_TRACER_LOG_ENV, (dir_ / "missing" / "tracer.log").c_str(), 1);
  const auto f = Facility("user_generic", 0xB1865E44);
  int id = 0;
  errno = 0;
  EXPECT_EQ(kernel_tracer_register_facility(&id, &f), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(id, 0);
  errno = 0;
  EXPECT_EQ(kernel_tracer_log_event(32, 0, "x", 1, 0, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(KernelTracerTest, EventsAreRecordedWithTheirBytes) {
  Load();
  char text[32] = "Hello world! Have a nice day.";
  // All 32 bytes are logged, including the zeros after the 29 characters of text.
  EXPECT_EQ(kernel_tracer_log_event(32, 0, text, 32, 0, 0), 0);
  EXPECT_EQ(kernel_tracer_log_event(5, 255, nullptr, 0, 0, 0), 0);
  std::string big(KERNEL_TRACER_MAX_EVENT_LENGTH, '\x5a');
  // A payload of exactly KERNEL_TRACER_MAX_EVENT_LENGTH bytes is accepted; the log gives its
  // length as 65535.
  EXPECT_EQ(kernel_tracer_log_event(1, 2, big.data(), big.size(), 0, 0), 0);
  std::string big_hex;
  for (size_t i = 0; i < big.size(); ++i) big_hex += "5a";
  const std::string expected =
      "event facility=32 event=0 length=32 "
      "data=48656c6c6f20776f726c642120486176652061206e696365206461792e000000\n"
      "event facility=5 event=255 length=0 data=\n"
      "event facility=1 event=2 length=65535 data=" +
      big_hex + "\n";
  const std::string log = Log();
  // Sizes are compared first and the full log is printed only up to 300 characters, because the
  // logged payload is over 130000 hex digits.
  EXPECT_EQ(log.size(), expected.size());
  EXPECT_TRUE(log == expected) << log.substr(0, 300);
}

TEST_F(KernelTracerTest, BadEventsFail) {
  Load();
  std::string too_big(KERNEL_TRACER_MAX_EVENT_LENGTH + 1, 'x');
  errno = 0;
  // One byte over the maximum fails with EINVAL, and a null payload with non-zero length fails
  // with EFAULT; neither writes the log.
  EXPECT_EQ(kernel_tracer_log_event(1, 0, too_big.data(), too_big.size(), 0, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(kernel_tracer_log_event(1, 0, nullptr, 4, 0, 0), -1);
  EXPECT_EQ(errno, EFAULT);
  EXPECT_FALSE(fs::exists(log_));
}

// A child that is killed by the kernel if it ever issues system call 322 or
// 323 (other calls on this host) makes every tracer call, with and without
// the stand-in loaded, and exits 0.
TEST_F(KernelTracerTest, RawTracerCallNumbersAreNeverIssuedOnThisHost) {
  // An exit code distinct from 3, 5 and 6, so the parent can tell a missing seccomp from a failed
  // tracer call and skip.
  constexpr int kNoSeccomp = 4;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
#if defined(__arm__)
    // On ARM 322 is openat, which the stand-in's own open issues with
    // AT_FDCWD where the tracer's event call would pass a facility id; 323 is
    // mkdirat, which nothing here uses.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, KERNEL_TRACER_SYSCALL_REGISTER_FACILITY, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, KERNEL_TRACER_SYSCALL_EVENT, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(AT_FDCWD), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
#else
    // Loads the system call number and kills the process for the event or register number,
    // allowing every other call.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, KERNEL_TRACER_SYSCALL_EVENT, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, KERNEL_TRACER_SYSCALL_REGISTER_FACILITY, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
#endif
    sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    // Without no-new-privileges an unprivileged process cannot install a seccomp filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(3);
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) _exit(kNoSeccomp);
    const auto f = Facility("user_generic", 0xB1865E44);
    int id = 0;
    // The first pair runs with the variable unset and must fail without issuing the raw numbers;
    // only the child's survival matters, so their results are ignored.
    unsetenv(KERNEL_TRACER_LOG_ENV);
    kernel_tracer_register_facility(&id, &f);
    kernel_tracer_log_event(32, 0, "abcd", 4, 0, 0);
    setenv(KERNEL_TRACER_LOG_ENV, log_.c_str(), 1);
    if (kernel_tracer_register_facility(&id, &f) != 0 || id != 32) _exit(5);
    if (kernel_tracer_log_event(32, 0, "abcd", 4, 0, 0) != 0) _exit(6);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A killed child means a filtered number was issued, since the filter's kill ends the process
  // with a signal.
  ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kNoSeccomp)
    GTEST_SKIP() << "no seccomp filters here (qemu-user does not run them); under qemu the "
                    "armhf build checks the calls in qemu's system call log instead";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The log holds only the second pair, written by the child into the directory the parent shares.
  EXPECT_EQ(Log(),
            "register name=user_generic checksum=0xb1865e44 id=32 description="
            "757365725f67656e657269630000000000000000000000000000000000000000"
            "0600000004000000445e86b104000000040000000400000004000000\n"
            "event facility=32 event=0 length=4 data=61626364\n");
}

}  // namespace
