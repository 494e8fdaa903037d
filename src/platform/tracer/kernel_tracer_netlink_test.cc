// The netlink peer seen from a plain socket user: what it answers for each
// reply kind, the requests it refuses, the addresses it checks, and that it
// leaves the real kernel alone while switched off.

#include "kernel_tracer_netlink.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ltt_tracer_standin.h"
#include "unique_fd.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies v's four bytes in host byte order at offset at, so the caller must keep at + 4 within b;
// the peer reads little-endian, and the checks below assume the host matches.
void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Reads four bytes at offset at in host byte order, the counterpart of Put32, used on replies
// whose words sit at 0, 8, 12 and 16.
uint32_t Get32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// A request as the trace control library lays it out.
Bytes Request(uint32_t operation, const std::string& name, const std::string& type = "") {
  // The buffer starts zeroed, so a name or type shorter than its 255-byte field ends in a zero
  // byte, and every field not set here (flags high byte, the create integers) stays 0; the length
  // field equals the size sent, which the peer checks.
  Bytes b(KERNEL_TRACER_NETLINK_REQUEST_SIZE, 0);
  Put32(b, 0, KERNEL_TRACER_NETLINK_REQUEST_SIZE);
  // Only the low byte of the 16-bit type is written; byte 5 stays zero, giving 17.
  b[4] = KERNEL_TRACER_NETLINK_REQUEST_TYPE;
  b[6] = 1;
  // Sequence 77 and the pid as sender port come back in every reply's header at offsets 8 and 12,
  // which ReplyKinds checks.
  Put32(b, 8, 77);  // sequence
  Put32(b, 12, static_cast<uint32_t>(getpid()));
  // name and type must each fit in 255 bytes, or the copy runs into the next field.
  std::memcpy(b.data() + 16, name.data(), name.size());
  std::memcpy(b.data() + 271, type.data(), type.size());
  Put32(b, 528, operation);
  return b;
}

// Value-initialised, so groups and padding are zero; port 0 is the kernel's address and is what
// Send uses by default.
sockaddr_nl Address(uint32_t port) {
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_pid = port;
  return a;
}

class KernelTracerNetlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ltt_standin_reset();
    kernel_tracer_netlink_reset();
    kernel_tracer_netlink_enable(1);
    fd_.reset(socket(AF_NETLINK, SOCK_RAW, KERNEL_TRACER_NETLINK_PROTOCOL));
    ASSERT_TRUE(fd_) << std::strerror(errno);
    const sockaddr_nl local = Address(static_cast<uint32_t>(getpid()));
    // Binding to the pid makes the local port match the sender port that Request writes at offset
    // 12.
    ASSERT_EQ(bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  }
  void TearDown() override {
    fd_.reset();  // before the peer forgets its sockets
    // Switching off here keeps one test's reply kind, forced result or planned failure out of the
    // next test.
    kernel_tracer_netlink_reset();
    ltt_standin_reset();
  }

  // Returns sendto's own result: the byte count, or -1 with errno set by the peer.
  ssize_t Send(const Bytes& request, uint32_t port = 0) {
    const sockaddr_nl kernel = Address(port);
    return sendto(fd_.get(), request.data(), request.size(), 0,
                  reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  }

  // The next reply, its sender in *from and the address length in *length.
  Bytes Receive(sockaddr_nl* from, socklen_t* length) {
    // 600 bytes is more than any reply the peer sends, so no reply is cut; *length is reset before
    // each call because recvfrom treats it as in and out, returning 12, or 8 for ODD_ADDRESS.
    Bytes reply(600, 0xEE);
    *length = sizeof *from;
    const ssize_t n = recvfrom(fd_.get(), reply.data(), reply.size(), 0,
                               reinterpret_cast<sockaddr*>(from), length);
    EXPECT_GE(n, 0) << std::strerror(errno);
    // A failed receive yields an empty reply instead of a size built from -1.
    reply.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return reply;
  }

  // Returns the word at offset 16, or -1 for a reply shorter than 20 bytes; -1 matches neither 0
  // nor any errno value a case expects.
  int32_t Result(const Bytes& request) {
    EXPECT_EQ(Send(request), static_cast<ssize_t>(request.size()));
    sockaddr_nl from{};
    socklen_t length = 0;
    const Bytes reply = Receive(&from, &length);
    EXPECT_EQ(reply.size(), 20u);
    return reply.size() >= 20 ? static_cast<int32_t>(Get32(reply, 16)) : -1;
  }

  unique_fd fd_;
};

// The cases share one trace list and run in order: "create again" gives EEXIST only because the
// first case made "t", and "destroy again" gives ENOENT only after "destroy".
TEST_F(KernelTracerNetlinkTest, AnswersCarryTheOperationsResult) {
  struct Case {
    const char* what;
    Bytes request;
    int32_t result;
  };
  // Each malformed request differs from a good one in one field: type 16, a length field of 600
  // against 560 bytes sent, or 100 bytes with a matching length field, so only the size check
  // refuses it.
  Bytes wrong_type = Request(2, "t");
  wrong_type[4] = 16;
  Bytes wrong_length = Request(2, "t");
  Put32(wrong_length, 0, 600);
  Bytes too_short = Request(2, "t");
  too_short.resize(100);
  Put32(too_short, 0, 100);
  const Case cases[] = {
      {"create", Request(0, "t", "memory"), 0},
      {"create again", Request(0, "t", "memory"), EEXIST},
      {"create without type", Request(0, "u"), EINVAL},
      {"start", Request(2, "t"), 0},
      {"start unknown", Request(2, "nope"), ENOENT},
      {"stop", Request(3, "t"), 0},
      {"destroy", Request(1, "t"), 0},
      {"destroy again", Request(1, "t"), ENOENT},
      {"unknown operation", Request(4, "t"), EINVAL},
      {"wrong type", wrong_type, EINVAL},
      {"wrong length field", wrong_length, EINVAL},
      {"too short", too_short, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Result(c.request), c.result);
  }
}

TEST_F(KernelTracerNetlinkTest, OperationsReachTheTraceList) {
  ASSERT_EQ(Result(Request(0, "live", "memory")), 0);
  // The pointer found here is the same object that start changes, so active can be read again
  // after the next request.
  ltt_trace* trace = ltt_standin_trace_find("live");
  ASSERT_NE(trace, nullptr);
  EXPECT_STREQ(ltt_standin_trace_type(trace), "memory");
  EXPECT_FALSE(trace->active);
  ASSERT_EQ(Result(Request(2, "live")), 0);
  EXPECT_TRUE(trace->active);
  EXPECT_EQ(ltt_traces.num_active_traces, 1u);
  // A name that fills its field has no zero inside it.
  const std::string full(255, 'x');
  // With 255 'x' there is no terminator inside the field, so the peer has to bound the name at 255
  // bytes for this lookup to succeed.
  ASSERT_EQ(Result(Request(0, full, "memory")), 0);
  EXPECT_NE(ltt_standin_trace_find(full.c_str()), nullptr);
}

// Every request starts "none", which is not in the list, so each full answer carries ENOENT at
// offset 16.
TEST_F(KernelTracerNetlinkTest, ReplyKinds) {
  struct Case {
    kernel_tracer_netlink_reply kind;
    size_t size;      // bytes received
    uint32_t length;  // header length field (when received)
    uint16_t flags;   // header flags (when received)
    uint32_t port;    // sender port
    socklen_t address_length;
  };
  const uint32_t kernel = 0;
  const Case cases[] = {
      {KERNEL_TRACER_NETLINK_ANSWER, 20, 20, 0, kernel, 12},
      {KERNEL_TRACER_NETLINK_FOREIGN, 20, 20, 0, KERNEL_TRACER_NETLINK_FOREIGN_PORT, 12},
      {KERNEL_TRACER_NETLINK_ODD_ADDRESS, 20, 20, 0, kernel, 8},
      {KERNEL_TRACER_NETLINK_SHORT, 16, 20, 0, kernel, 12},
      {KERNEL_TRACER_NETLINK_TRUNCATED, 20, 20, 0x20, kernel, 12},
      {KERNEL_TRACER_NETLINK_EMPTY, 0, 0, 0, kernel, 12},
      {KERNEL_TRACER_NETLINK_FRAGMENT, 8, 20, 0, kernel, 12},
      {KERNEL_TRACER_NETLINK_HEADER_ONLY, 16, 16, 0, kernel, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    kernel_tracer_netlink_set_reply(c.kind);
    ASSERT_EQ(Send(Request(2, "none")), KERNEL_TRACER_NETLINK_REQUEST_SIZE);
    sockaddr_nl from{};
    socklen_t length = 0;
    const Bytes reply = Receive(&from, &length);
    ASSERT_EQ(reply.size(), c.size);
    // Header fields are checked only as far as bytes arrived: 8 bytes cover length and flags, 16
    // add sequence and port, 20 the result; EMPTY checks only the sender address.
    if (c.size >= 8) {
      EXPECT_EQ(Get32(reply, 0), c.length);
      // Flags are read little-endian from bytes 6 and 7; only TRUNCATED expects 0x20.
      EXPECT_EQ(reply[6] | reply[7] << 8, c.flags);
    }
    if (c.size >= 16) {
      EXPECT_EQ(Get32(reply, 8), 77u);
      EXPECT_EQ(Get32(reply, 12), static_cast<uint32_t>(getpid()));
    }
    if (c.size >= 20) {
      EXPECT_EQ(Get32(reply, 16), static_cast<uint32_t>(ENOENT));
    }
    EXPECT_EQ(length, c.address_length);
    EXPECT_EQ(from.nl_family, AF_NETLINK);
    EXPECT_EQ(from.nl_pid, c.port);
  }

  // With SILENT nothing is queued, so Receive would block; poll with timeout 0 shows the socket
  // has nothing to read.
  kernel_tracer_netlink_set_reply(KERNEL_TRACER_NETLINK_SILENT);
  ASSERT_EQ(Send(Request(2, "none")), KERNEL_TRACER_NETLINK_REQUEST_SIZE);
  pollfd p = {fd_.get(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_F(KernelTracerNetlinkTest, ForcedResultsFailuresAndShortSends) {
  // Create succeeds on the list, yet the answer carries the forced 22.
  kernel_tracer_netlink_force_result(22);
  EXPECT_EQ(Result(Request(0, "t", "memory")), 22);
  EXPECT_NE(ltt_standin_trace_find("t"), nullptr);  // carried out all the same

  kernel_tracer_netlink_fail(KERNEL_TRACER_NETLINK_SENDTO, ENOBUFS);
  // The planned failure covers only this sendto; the request is not counted, as requests ending at
  // 2 below shows.
  EXPECT_EQ(Send(Request(2, "t")), -1);
  EXPECT_EQ(errno, ENOBUFS);
  // No reply is waiting now, so without the planned EAGAIN this recvfrom would block.
  kernel_tracer_netlink_fail(KERNEL_TRACER_NETLINK_RECVFROM, EAGAIN);
  sockaddr_nl from{};
  socklen_t length = sizeof from;
  uint8_t buffer[64];
  EXPECT_EQ(
      recvfrom(fd_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length),
      -1);
  EXPECT_EQ(errno, EAGAIN);

  kernel_tracer_netlink_short_send(100);
  // The peer took all 560 bytes, as request_length shows, while sendto reports only 100; its reply
  // stays queued unread.
  EXPECT_EQ(Send(Request(2, "t")), 100);
  struct kernel_tracer_netlink_seen seen {};
  kernel_tracer_netlink_report(&seen);
  EXPECT_EQ(seen.request_length, KERNEL_TRACER_NETLINK_REQUEST_SIZE);
  EXPECT_EQ(seen.requests, 2u);
}

TEST_F(KernelTracerNetlinkTest, AddressesAreChecked) {
  // Port 4242 is not the kernel's port 0, so the peer refuses with ECONNREFUSED.
  EXPECT_EQ(Send(Request(2, "t"), 4242), -1);  // no user port listens
  EXPECT_EQ(errno, ECONNREFUSED);
  const Bytes request = Request(2, "t");
  EXPECT_EQ(sendto(fd_.get(), request.data(), request.size(), 0, nullptr, 0), -1);
  EXPECT_EQ(errno, EINVAL);

  // A second peer socket binding the pid port already held by fd_ fails with EADDRINUSE; the
  // socket still counts as open, and bound keeps fd_'s address because only a successful bind sets
  // it.
  unique_fd other(socket(AF_NETLINK, SOCK_RAW, KERNEL_TRACER_NETLINK_PROTOCOL));
  ASSERT_TRUE(other);
  const sockaddr_nl same = Address(static_cast<uint32_t>(getpid()));
  EXPECT_EQ(bind(other.get(), reinterpret_cast<const sockaddr*>(&same), sizeof same), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  struct kernel_tracer_netlink_seen seen {};
  kernel_tracer_netlink_report(&seen);
  EXPECT_EQ(seen.open_sockets, 2);
  EXPECT_EQ(seen.socket_type, SOCK_RAW);
  EXPECT_EQ(seen.bound.nl_pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(seen.bound_length, sizeof(sockaddr_nl));
  // Closing through the peer drops the count from 2 to 1; fd_ stays open until TearDown.
  EXPECT_EQ(other.close(), 0);
  kernel_tracer_netlink_report(&seen);
  EXPECT_EQ(seen.open_sockets, 1);
}

TEST_F(KernelTracerNetlinkTest, SwitchedOffTheMachinesKernelAnswers) {
  kernel_tracer_netlink_enable(0);
  unique_fd fd(socket(AF_NETLINK, SOCK_RAW, KERNEL_TRACER_NETLINK_PROTOCOL));
  // errno is saved straight after socket(), before the expectations run.
  const int error = errno;
  EXPECT_EQ(fd.get(), -1);
  EXPECT_EQ(error, EPROTONOSUPPORT);
  // Other descriptors are never the peer's.
  int pair[2];
  // A Unix datagram pair is not a peer socket, so send and recvfrom on it, even with a null
  // address, are the C library's own calls.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  unique_fd sender(pair[0]), receiver(pair[1]);
  EXPECT_EQ(send(sender.get(), "x", 1, 0), 1);
  char c = 0;
  EXPECT_EQ(recvfrom(receiver.get(), &c, 1, 0, nullptr, nullptr), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(sender.close(), 0);
  EXPECT_EQ(receiver.close(), 0);
}

}  // namespace
