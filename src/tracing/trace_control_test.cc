// trace-control against the kernel tracer's netlink peer (linked between the
// library and the C library, see kernel_tracer_netlink.h): handle and
// request bytes, results and exact error lines for every reply kind, the
// receive's timeout and interruption, and the machine's own kernel, which
// lacks the protocol.

#include "trace_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kernel_tracer_netlink.h"
#include "ltt_tracer_standin.h"
#include "stdout_capture.h"

namespace {

using byte_vector = std::vector<uint8_t>;

// What a call printed.
struct printed_text {
  std::string out;
  std::string err;
};

// Runs `call` with standard output and error caught. Nothing else runs
// meanwhile, so no test failure can be swallowed.
printed_text capture_output(const std::function<void()>& call) {
  stdout_capture out;
  stdout_capture err(STDERR_FILENO);
  call();
  std::string err_text = err.finish();
  return {out.finish(), std::move(err_text)};
}

// Writes `v` least significant byte first, which is the request's byte order: 560 (0x230) at
// offset 0 becomes the bytes 0x30, 0x02, 0, 0.
void put32(byte_vector& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes the 16-bit form of the same little-endian order: the message type 17 becomes the bytes
// 17, 0.
void put16(byte_vector& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// The request the tracer should see, built from the layout's offsets.
byte_vector expected_request(uint16_t flags, const std::string& name, const std::string& type,
                             uint32_t operation, const std::vector<uint32_t>& integers) {
  // Starts from 560 zero bytes, so every field not written below stays zero: the sequence, the
  // padding word at 526, and the integers of destroy, start and stop.
  byte_vector b(560, 0);
  put32(b, 0, 560);
  put16(b, 4, 17);
  put16(b, 6, flags);
  put32(b, 8, 0);
  // The port id in the header is the process id, the same value the handle binds its local address
  // to.
  put32(b, 12, static_cast<uint32_t>(getpid()));
  // The name is cut to 255 bytes with no terminating zero: a 300-byte name fills offsets 16 to
  // 270, and the type begins right after it at 271.
  std::memcpy(&b[16], name.data(), std::min<size_t>(name.size(), 255));
  std::memcpy(&b[271], type.data(), std::min<size_t>(type.size(), 255));
  put32(b, 528, operation);
  // The first integer lands at 532 (`value`) and the next six at 536 to 556: the seventh, i = 6,
  // goes to 532 + 24 = 556, the last word of the 560 bytes.
  for (size_t i = 0; i < integers.size(); ++i) put32(b, 532 + 4 * i, integers[i]);
  return b;
}

kernel_tracer_netlink_seen seen_by_peer() {
  kernel_tracer_netlink_seen seen{};
  kernel_tracer_netlink_report(&seen);
  return seen;
}

byte_vector last_request() {
  const auto seen = seen_by_peer();
  // Copies no more than the record can hold, so a `request_length` larger than `seen.request`
  // cannot read past its end.
  return byte_vector(seen.request,
                     seen.request + std::min(seen.request_length, sizeof seen.request));
}

class TraceControlTest : public ::testing::Test {
 protected:
  // Each test starts with the protocol enabled and both errno values at 0; the library never
  // clears `lttctl_errno`, so a test cannot see a code left by an earlier one.
  void SetUp() override {
    ltt_standin_reset();
    kernel_tracer_netlink_reset();
    kernel_tracer_netlink_enable(1);
    lttctl_errno = 0;
    errno = 0;
  }

  void TearDown() override {
    // Passing `h_` is fine when it is still null, because destroying a NULL handle is accepted and
    // returns 0.
    lttctl_destroy_handle(h_);
    // Runs after the destroy, so any test that opened a socket outside `h_` and did not close it
    // fails here.
    EXPECT_EQ(seen_by_peer().open_sockets, 0) << "a handle's socket was left open";
    kernel_tracer_netlink_reset();
    ltt_standin_reset();
    lttctl_errno = 0;
  }

  void open_handle() {
    h_ = lttctl_create_handle();
    ASSERT_NE(h_, nullptr);
  }

  lttctl_handle* h_ = nullptr;
};

// Codes 0 to 16 index the table in order; 17, 99 and -1 lie outside it and must all fall back to
// "Implementation error".
TEST_F(TraceControlTest, ErrorTexts) {
  const char* const texts[] = {
      "Unknown error",
      "Implementation error",
      "Unable to create netlink handle",
      "Unable to create netlink socket",
      "Unable to bind netlink socket",
      "Unable to allocate buffer",
      "Failed to receive netlink message",
      "Received EOF on netlink socket",
      "Invalid peer address length",
      "Sent message truncated",
      "Received message truncated",
      "Received error from netlink",
      "Failed to send netlink message",
      "Operation not supported",
      "Receive buffer size invalid",
      "Timeout",
      "Invalid protocol specified",
  };
  for (int code = 0; code < 17; ++code) {
    SCOPED_TRACE(code);
    lttctl_errno = code;
    EXPECT_STREQ(lttctl_errstr(), texts[code]);
  }
  for (int code : {17, 99, -1}) {
    SCOPED_TRACE(code);
    lttctl_errno = code;
    EXPECT_STREQ(lttctl_errstr(), "Implementation error");
  }
}

TEST_F(TraceControlTest, PerrorLines) {
  struct Case {
    const char* msg;
    int code;
    int error;
    const char* line;
  };
  // Each case switches one part of the line on or off: a NULL message prints "ERROR", code 0
  // leaves out the library text, errno 0 leaves out the system text, and an empty message makes
  // the line begin with ": ".
  const Case cases[] = {
      {nullptr, 4, EACCES, "ERROR: Unable to bind netlink socket: Permission denied\n"},
      {"Start", 0, 0, "Start\n"},
      {"Start", 15, 0, "Start: Timeout\n"},
      {"Start", 0, ENOENT, "Start: No such file or directory\n"},
      {"", 99, 0, ": Implementation error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    lttctl_errno = c.code;
    int after = -1;
    // errno is set and read back inside the captured call, so that no capture work comes between
    // setting it, calling lttctl_perror and reading it again.
    const printed_text printed = capture_output([&] {
      errno = c.error;
      lttctl_perror(c.msg);
      after = errno;
    });
    EXPECT_EQ(printed.err, c.line);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(after, c.error);
  }
}

// Reads the handle as 28 raw bytes: fd at 0, the local address at 4 to 15, and the kernel's
// address at 16 to 27.
TEST_F(TraceControlTest, HandleHoldsTheSocketAndBothAddresses) {
  open_handle();
  uint8_t raw[28];
  std::memcpy(raw, h_, sizeof raw);
  int fd = -1;
  std::memcpy(&fd, raw, 4);
  EXPECT_EQ(fd, h_->fd);
  EXPECT_GE(fd, 0);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  // The local address is family 16 in two bytes, two zero bytes, the process id in little-endian
  // order, then groups 0. For example, pid 1234 (0x4D2) gives the bytes 0xD2, 0x04, 0, 0 at
  // offsets 4 to 7.
  const byte_vector local = {16,
                             0,
                             0,
                             0,
                             static_cast<uint8_t>(pid),
                             static_cast<uint8_t>(pid >> 8),
                             static_cast<uint8_t>(pid >> 16),
                             static_cast<uint8_t>(pid >> 24),
                             0,
                             0,
                             0,
                             0};
  const byte_vector peer = {16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(byte_vector(raw + 4, raw + 16), local);
  EXPECT_EQ(byte_vector(raw + 16, raw + 28), peer);

  const auto seen = seen_by_peer();
  EXPECT_EQ(seen.open_sockets, 1);
  // The mask keeps the base socket type and drops flag bits such as SOCK_CLOEXEC that Linux lets a
  // caller OR into the type argument.
  EXPECT_EQ(seen.socket_type & 0xF, SOCK_RAW);
  EXPECT_EQ(seen.bound.nl_pid, pid);
  EXPECT_EQ(seen.bound_length, 12u);
  EXPECT_EQ(lttctl_errno, 0);

  EXPECT_EQ(lttctl_destroy_handle(h_), 0);
  h_ = nullptr;
  EXPECT_EQ(seen_by_peer().open_sockets, 0);
  EXPECT_EQ(lttctl_destroy_handle(nullptr), 0);
}

TEST_F(TraceControlTest, HandleFailures) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int code;
    const char* line;
  };
  // `first` is set only by the third case's arrange step, and it stays open until the end of the
  // loop, so it holds the port id that the next create tries to bind.
  lttctl_handle* first = nullptr;
  const Case cases[] = {
      {"socket fails", [] { kernel_tracer_netlink_fail(KERNEL_TRACER_NETLINK_SOCKET, EMFILE); }, 3,
       "Create handle: Unable to create netlink socket: Too many open files\n"},
      {"bind fails", [] { kernel_tracer_netlink_fail(KERNEL_TRACER_NETLINK_BIND, EACCES); }, 4,
       "Create handle: Unable to bind netlink socket: Permission denied\n"},
      // The port id is the process id: a second handle cannot have it too.
      {"second handle", [&] { first = lttctl_create_handle(); }, 4,
       "Create handle: Unable to bind netlink socket: Address already in use\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // Cleared after `arrange`, so the code checked below is the one left by the failing create.
    lttctl_errno = 0;
    lttctl_handle* h = nullptr;
    const printed_text printed = capture_output([&] {
      errno = 0;
      h = lttctl_create_handle();
      lttctl_perror(nullptr);  // errno still tells why, for the caller's own report
    });
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(lttctl_errno, c.code);
    const std::string line = c.line;
    // Two lines are expected. The first is printed by the failed create. The second comes from
    // lttctl_perror(nullptr), which repeats the same tail after "ERROR", because neither
    // lttctl_errno nor errno changed in between. For example: "ERROR: Unable to bind netlink
    // socket: Permission denied\n".
    EXPECT_EQ(printed.err, line + "ERROR" + line.substr(std::strlen("Create handle")));
    // A socket is open only in the case where `first` succeeded; a failed create must leave no
    // socket behind.
    EXPECT_EQ(seen_by_peer().open_sockets, first != nullptr ? 1 : 0);
  }
  lttctl_destroy_handle(first);
}

TEST_F(TraceControlTest, TheMachinesKernelLacksTheProtocol) {
  kernel_tracer_netlink_enable(0);
  lttctl_handle* h = nullptr;
  const printed_text printed = capture_output([&] { h = lttctl_create_handle(); });
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(lttctl_errno, 3);
  // The system text comes from strerror, so the expected line matches whatever wording the C
  // library uses for EPROTONOSUPPORT.
  EXPECT_EQ(printed.err, "Create handle: Unable to create netlink socket: " +
                             std::string(std::strerror(EPROTONOSUPPORT)) + "\n");
}

TEST_F(TraceControlTest, RequestBytes) {
  open_handle();
  struct Case {
    const char* what;
    std::function<int()> call;
    byte_vector expected;
  };
  const std::string long_name(300, 'n');
  // Create sends flags 5 and operation 0, with `value` first and then the six arguments in order.
  // Destroy, start and stop send flags 1, operations 1 to 3, and all integers zero.
  const Case cases[] = {
      {"create",
       [&] { return lttctl_create_trace(h_, "trace1", 2, "relay", 4096, 8, 65536, 4, 1048576, 2); },
       expected_request(5, "trace1", "relay", 0, {2, 4096, 8, 65536, 4, 1048576, 2})},
      {"destroy", [&] { return lttctl_destroy_trace(h_, "trace1"); },
       expected_request(1, "trace1", "", 1, {})},
      {"start", [&] { return lttctl_start(h_, "trace1"); },
       expected_request(1, "trace1", "", 2, {})},
      {"stop", [&] { return lttctl_stop(h_, "trace1"); }, expected_request(1, "trace1", "", 3, {})},
      // Cut to 255 bytes, without a zero: the type follows at once.
      {"long name",
       [&] {
         return lttctl_create_trace(h_, long_name.c_str(), 0xFFFFFFFFu, "relay", 1, 2, 3, 4, 5, 6);
       },
       expected_request(5, long_name, "relay", 0, {0xFFFFFFFFu, 1, 2, 3, 4, 5, 6})},
      {"null type", [&] { return lttctl_create_trace(h_, "t", 0, nullptr, 0, 0, 0, 0, 0, 0); },
       expected_request(5, "t", "", 0, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Set again before each case, so every operation gets the answer 0 and returns 0.
    kernel_tracer_netlink_force_result(0);
    int result = -1;
    capture_output([&] { result = c.call(); });
    EXPECT_EQ(result, 0);
    const auto seen = seen_by_peer();
    EXPECT_EQ(seen.request_length, 560u);
    EXPECT_EQ(last_request(), c.expected);
    EXPECT_EQ(seen.destination_length, 12u);
    EXPECT_EQ(seen.destination.nl_family, AF_NETLINK);
    EXPECT_EQ(seen.destination.nl_pid, 0u);
    EXPECT_EQ(seen.destination.nl_groups, 0u);
  }
  const byte_vector request = last_request();
  // The last case sent a NULL type, which must reach the tracer as an empty field starting at 271.
  EXPECT_EQ(request[271], 0);  // a NULL type is an empty one
}

TEST_F(TraceControlTest, ResultsAndLinesForEachReply) {
  const std::string recv_line = "Netlink recvfrom: Failed to receive netlink message\n";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<int(lttctl_handle*)> call;
    int result;
    int code;   // lttctl_errno afterwards
    int error;  // errno afterwards
    std::string err;
  };
  const auto start = [](lttctl_handle* h) { return lttctl_start(h, "t"); };
  const auto reply = [](kernel_tracer_netlink_reply kind) {
    return [kind] { kernel_tracer_netlink_set_reply(kind); };
  };
  const auto nothing = [] {};
  // Failures detected by lttctl_netlink_recvfrom print two lines, its own and the operation's. A
  // reply with only a header prints one line, because the missing result word is caught by the
  // operation. A failed or short send prints only the operation's line.
  const Case cases[] = {
      {"success", nothing,
       [](lttctl_handle* h) { return lttctl_create_trace(h, "t", 0, "memory", 0, 0, 0, 0, 0, 0); },
       0, 0, 0, ""},
      {"the tracer's error", [] { kernel_tracer_netlink_force_result(22); }, start, 22, 0, 22,
       "Start Trace Error: Invalid argument\n"},
      {"the tracer's error after an earlier failure",
       [] {
         // The tracer's result 22 becomes both the return value and errno, while lttctl_errno
         // stays where it was.
         kernel_tracer_netlink_force_result(22);
         // Because the code is never cleared, an earlier 15 survives into the line: "Start Trace
         // Error: Timeout: Invalid argument".
         lttctl_errno = 15;
       },
       start, 22, 15, 22, "Start Trace Error: Timeout: Invalid argument\n"},
      {"no such trace", nothing, [](lttctl_handle* h) { return lttctl_stop(h, "none"); }, ENOENT, 0,
       ENOENT, "Stop Trace Error: No such file or directory\n"},
      {"reply from a user port", reply(KERNEL_TRACER_NETLINK_FOREIGN),
       [](lttctl_handle* h) { return lttctl_destroy_trace(h, "t"); }, 1, 6, 0,
       recv_line + "Destroy Trace Channels Error: Failed to receive netlink message\n"},
      {"odd sender address", reply(KERNEL_TRACER_NETLINK_ODD_ADDRESS), start, 1, 6, 0,
       recv_line + "Start Trace Error: Failed to receive netlink message\n"},
      {"short reply", reply(KERNEL_TRACER_NETLINK_SHORT), start, 1, 10, 0,
       "Netlink recvfrom: Received message truncated\n"
       "Start Trace Error: Received message truncated\n"},
      {"truncated flag", reply(KERNEL_TRACER_NETLINK_TRUNCATED), start, 1, 10, 0,
       "Netlink recvfrom: Received message truncated\n"
       "Start Trace Error: Received message truncated\n"},
      {"end of file", reply(KERNEL_TRACER_NETLINK_EMPTY), start, 1, 7, 0,
       "Netlink recvfrom: Received EOF on netlink socket\n"
       "Start Trace Error: Received EOF on netlink socket\n"},
      {"less than a header", reply(KERNEL_TRACER_NETLINK_FRAGMENT), start, 1, 10, 0,
       "Netlink recvfrom: Received message truncated\n"
       "Start Trace Error: Received message truncated\n"},
      {"a header without result", reply(KERNEL_TRACER_NETLINK_HEADER_ONLY), start, 1, 10, 0,
       "Start Trace Error: Received message truncated\n"},
      {"receive fails",
       [] { kernel_tracer_netlink_fail(KERNEL_TRACER_NETLINK_RECVFROM, ECONNRESET); }, start, 1, 6,
       ECONNRESET,
       "Netlink recvfrom: Failed to receive netlink message: Connection reset by peer\n"
       "Start Trace Error: Failed to receive netlink message: Connection reset by peer\n"},
      {"send fails", [] { kernel_tracer_netlink_fail(KERNEL_TRACER_NETLINK_SENDTO, ENOBUFS); },
       [](lttctl_handle* h) { return lttctl_create_trace(h, "t", 0, "memory", 0, 0, 0, 0, 0, 0); },
       1, 12, ENOBUFS,
       "Create Trace Error: Failed to send netlink message: No buffer space available\n"},
      {"short send", [] { kernel_tracer_netlink_short_send(100); }, start, 1, 9, 0,
       "Start Trace Error: Sent message truncated\n"},
      {"no name", nothing, [](lttctl_handle* h) { return lttctl_stop(h, nullptr); }, 1, 1, 0,
       "Stop Trace Error: Implementation error\n"},
      {"no handle", nothing, [](lttctl_handle*) { return lttctl_start(nullptr, "t"); }, 1, 1, 0,
       "Start Trace Error: Implementation error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A handle per case: a reply that a failed operation left unread must
    // not answer the next one.
    kernel_tracer_netlink_reset();
    kernel_tracer_netlink_enable(1);
    lttctl_handle* h = lttctl_create_handle();
    ASSERT_NE(h, nullptr);
    // Cleared before `arrange`, so a code that a case sets on purpose is the one the operation
    // sees.
    lttctl_errno = 0;
    c.arrange();
    int result = -1, error = -1;
    const printed_text printed = capture_output([&] {
      errno = 0;
      result = c.call(h);
      error = errno;
    });
    // Destroyed before the checks, so a failing expectation cannot leave the case's socket open.
    lttctl_destroy_handle(h);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(lttctl_errno, c.code);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(printed.err, c.err);
    EXPECT_EQ(printed.out, "");
  }
}

TEST_F(TraceControlTest, OperationsReachTheTracersTraceList) {
  open_handle();
  // The operations are run in the order create, start, stop, destroy; each should show up in the
  // trace list as a new trace, then `active` set, then cleared, and finally the trace removed.
  ASSERT_EQ(lttctl_create_trace(h_, "kernel-run", 0, "memory", 0, 0, 0, 0, 0, 0), 0);
  ltt_trace* trace = ltt_standin_trace_find("kernel-run");
  ASSERT_NE(trace, nullptr);
  EXPECT_FALSE(trace->active);
  EXPECT_EQ(lttctl_start(h_, "kernel-run"), 0);
  EXPECT_TRUE(trace->active);
  EXPECT_EQ(lttctl_stop(h_, "kernel-run"), 0);
  EXPECT_FALSE(trace->active);
  EXPECT_EQ(lttctl_destroy_trace(h_, "kernel-run"), 0);
  EXPECT_EQ(ltt_standin_trace_find("kernel-run"), nullptr);
  EXPECT_EQ(lttctl_errno, 0);
}

// The handler touches only this counter, which is volatile sig_atomic_t so the handler can write
// it and the test can read it.
volatile sig_atomic_t alarms;
void on_alarm(int) { alarms = alarms + 1; }

TEST_F(TraceControlTest, ReceiveWaitsTimesOutAndIsInterrupted) {
  open_handle();
  unsigned char buffer[LTTCTL_REPLY_SIZE];
  ssize_t result = 0;

  // A buffer too small for a header.
  printed_text printed =
      capture_output([&] { result = lttctl_netlink_recvfrom(h_, buffer, 15, 1000); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(lttctl_errno, 14);
  EXPECT_EQ(printed.err, "Netlink recvfrom: Receive buffer size invalid\n");

  // Nothing arrives: a bounded wait and an immediate check both time out.
  kernel_tracer_netlink_set_reply(KERNEL_TRACER_NETLINK_SILENT);
  // 2000 µs is a bounded wait and -1 only checks once; with nothing sent, both return 0, set code
  // 15 and print "timeout" on standard output only.
  for (int timeout : {2000, -1}) {
    SCOPED_TRACE(timeout);
    lttctl_errno = 0;
    printed = capture_output(
        [&] { result = lttctl_netlink_recvfrom(h_, buffer, sizeof buffer, timeout); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(lttctl_errno, 15);
    EXPECT_EQ(printed.out, "timeout\n");
    EXPECT_EQ(printed.err, "");
  }

  // A reply waiting is read at once.
  kernel_tracer_netlink_set_reply(KERNEL_TRACER_NETLINK_ANSWER);
  lttctl_errno = 0;
  // An all-zero name and operation stop make the tracer answer ENOENT, as checked below.
  struct lttctl_request request = {};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = LTTCTL_MESSAGE_TYPE;
  request.operation = LTTCTL_OP_STOP;
  // This first request already has its reply waiting when the check with -1 runs. The case with 0
  // sends its own request and then blocks in the receive itself.
  ASSERT_EQ(lttctl_netlink_sendto(h_, &request, sizeof request), 560);
  for (int timeout : {-1, 0}) {
    SCOPED_TRACE(timeout);
    if (timeout == 0) {
      ASSERT_EQ(lttctl_netlink_sendto(h_, &request, sizeof request), 560);
    }
    // 20 bytes: the 16-byte header plus the 32-bit result.
    EXPECT_EQ(lttctl_netlink_recvfrom(h_, buffer, sizeof buffer, timeout), 20);
    int32_t answer = 0;
    // Copied out with memcpy rather than through a cast pointer, so the read does not depend on
    // the buffer's alignment.
    std::memcpy(&answer, buffer + 16, 4);
    EXPECT_EQ(answer, ENOENT);  // no trace of that (empty) name
  }
  EXPECT_EQ(lttctl_errno, 0);

  // A signal during a long wait: a timer that keeps firing until one lands
  // inside the wait.
  kernel_tracer_netlink_set_reply(KERNEL_TRACER_NETLINK_SILENT);
  struct sigaction action = {}, previous = {};
  action.sa_handler = on_alarm;
  sigemptyset(&action.sa_mask);
  // sa_flags stays 0, without SA_RESTART, so a signal can end the wait with EINTR.
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  // The timer fires every 20 ms, while the wait allows 60 s (60000000 µs), so a signal arrives
  // long before the time runs out.
  const itimerval every = {{0, 20000}, {0, 20000}}, off = {};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
  printed = capture_output(
      [&] { result = lttctl_netlink_recvfrom(h_, buffer, sizeof buffer, 60000000); });
  // The timer is stopped and the old handler put back right after the call, before any check.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_GT(alarms, 0);
  EXPECT_EQ(printed.out, "eintr\n");
  EXPECT_EQ(printed.err, "");
  // An interrupted wait sets no code, unlike a timeout, which leaves 15.
  EXPECT_EQ(lttctl_errno, 0);
}

}  // namespace
