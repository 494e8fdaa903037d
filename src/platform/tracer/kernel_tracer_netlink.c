/* The tracer's netlink control channel, between a test program and the C
 * library (see kernel_tracer_netlink.h). */
#define _GNU_SOURCE
#include "kernel_tracer_netlink.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ltt_tracer_standin.h"

/* Each __wrap_ function below hands any descriptor that is not one of its own sockets, or a
   socket() call it does not take, to the matching __real_ function unchanged. */
int __real_socket(int domain, int type, int protocol);
int __real_bind(int fd, const struct sockaddr* address, socklen_t length);
ssize_t __real_sendto(int fd, const void* data, size_t length, int flags,
                      const struct sockaddr* address, socklen_t address_length);
ssize_t __real_recvfrom(int fd, void* buffer, size_t length, int flags, struct sockaddr* address,
                        socklen_t* address_length);
int __real_close(int fd);

int __wrap_socket(int domain, int type, int protocol);
int __wrap_bind(int fd, const struct sockaddr* address, socklen_t length);
ssize_t __wrap_sendto(int fd, const void* data, size_t length, int flags,
                      const struct sockaddr* address, socklen_t address_length);
ssize_t __wrap_recvfrom(int fd, void* buffer, size_t length, int flags, struct sockaddr* address,
                        socklen_t* address_length);
int __wrap_close(int fd);

/* Number of emulated sockets open at once; a further socket() fails with EMFILE until one is
   closed. */
#define MAX_SOCKETS 16

/* Where the request's fields lie (see the header). */
enum {
  /* Byte offsets in a request: each text field is FIELD_TEXT (255) bytes, so the transport starts
     at 16 + 255 = 271 and ends at 526; the operation word starts at 528, and nothing reads bytes
     526 and 527. */
  REQUEST_LENGTH = 0,
  REQUEST_TYPE = 4,
  REQUEST_SEQUENCE = 8,
  REQUEST_PORT = 12,
  REQUEST_NAME = 16,
  REQUEST_TRANSPORT = 271,
  REQUEST_OPERATION = 528,
  FIELD_TEXT = 255,
};

/* One emulated socket: a datagram socket pair in which the program sends on and receives from
   user_fd, and the replies are written into kernel_fd so that they arrive at user_fd. */
struct peer_socket {
  int user_fd;   /* the end the program holds; -1 when the slot is free */
  int kernel_fd; /* the peer's end */
  /* Set by a successful bind; only bound slots take part in the EADDRINUSE check. */
  int bound;
  uint32_t port;
  /* Sender address that receives report: the reply kind of the last reply
   * sent decides it. */
  struct sockaddr_nl from;
  socklen_t from_length;
};

static pthread_mutex_t peer_mutex = PTHREAD_MUTEX_INITIALIZER;
/* All GUARDED_BY(peer_mutex). */
static struct peer_socket sockets[MAX_SOCKETS] = {
    [0 ... MAX_SOCKETS - 1] = {-1, -1, 0, 0, {0, 0, 0, 0}, 0},
};
/* While 0, socket() creates real sockets even for the tracer's protocol, so no socket is emulated. */
static int enabled;
/* Kept for every later reply until set again or reset. */
static enum kernel_tracer_netlink_reply reply_kind;
/* When set, forced_result replaces the tracer's answer in replies, but the request is still
   carried out. */
static int result_forced;
static int32_t forced_result;
/* Planned errno per call, 0 for none; each is consumed by the next matching call. */
static int planned_failure[KERNEL_TRACER_NETLINK_CALLS];
/* One-shot: a nonzero value smaller than a request makes that sendto report only this many bytes. */
static size_t short_send;
static struct kernel_tracer_netlink_seen seen;

/* REQUIRES: peer_mutex held. */
static struct peer_socket* find_socket(int fd) {
  /* Free slots hold -1, so a negative fd must not be looked up or it would match one. */
  if (fd < 0) return NULL;
  for (int i = 0; i < MAX_SOCKETS; ++i)
    if (sockets[i].user_fd == fd) return &sockets[i];
  return NULL;
}

/* REQUIRES: peer_mutex held. Returns the planned errno of `call` (clearing
 * it), or 0. */
static int take_failure(enum kernel_tracer_netlink_call call) {
  /* Clearing makes the planned failure hit exactly one call. */
  const int error = planned_failure[call];
  planned_failure[call] = 0;
  return error;
}

/* Little-endian: bytes 01 02 00 00 give 0x201, 513. */
static uint32_t load32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void store32(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

static void store16(unsigned char* p, uint16_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}

/* A text field of 255 bytes that need not end in a zero. */
static void field_text(const unsigned char* field, char text[FIELD_TEXT + 1]) {
  /* Copies all 255 bytes and ends the text at the 256th, so a field with no zero yields 255
     characters instead of running past it. */
  memcpy(text, field, FIELD_TEXT);
  text[FIELD_TEXT] = '\0';
}

/* The tracer's answer to one request. */
static int32_t carry_out(const unsigned char* request, size_t length) {
  /* Rejects a request shorter than the fixed size, one whose length word differs from the bytes
     actually sent, or one whose 16-bit little-endian type is wrong; the result is a positive errno
     or the tracer's own result. */
  if (length < KERNEL_TRACER_NETLINK_REQUEST_SIZE || load32(request + REQUEST_LENGTH) != length ||
      (request[REQUEST_TYPE] | request[REQUEST_TYPE + 1] << 8) !=
          KERNEL_TRACER_NETLINK_REQUEST_TYPE)
    return EINVAL;
  char name[FIELD_TEXT + 1];
  char transport[FIELD_TEXT + 1];
  field_text(request + REQUEST_NAME, name);
  field_text(request + REQUEST_TRANSPORT, transport);
  /* Operations 0 to 3 create, destroy, start and stop the named trace; a created trace gets the
     default capacity. */
  switch (load32(request + REQUEST_OPERATION)) {
    case 0:
      return ltt_standin_trace_create(name, transport, LTT_STANDIN_DEFAULT_CAPACITY);
    case 1:
      return ltt_standin_trace_destroy(name);
    case 2:
      return ltt_standin_trace_start(name);
    case 3:
      return ltt_standin_trace_stop(name);
    default:
      return EINVAL;
  }
}

/* REQUIRES: peer_mutex held. Sends the reply of kind `reply_kind` to
 * `request` on the socket's peer end. */
static void send_reply(struct peer_socket* s, const unsigned char* request, size_t length,
                       int32_t result) {
  /* Fields: length word at 0, type at 4, flags at 6, the request's sequence at 8, the socket's
     bound port at 12 and the result at 16. */
  unsigned char reply[KERNEL_TRACER_NETLINK_REPLY_SIZE];
  store32(reply, KERNEL_TRACER_NETLINK_REPLY_SIZE);
  store16(reply + 4, KERNEL_TRACER_NETLINK_REQUEST_TYPE);
  store16(reply + 6, 0);
  /* A request too short to hold a sequence word still gets a reply, with sequence 0. */
  store32(reply + 8, length >= 12 ? load32(request + REQUEST_SEQUENCE) : 0);
  store32(reply + 12, s->port);
  store32(reply + 16, (uint32_t)result);

  /* The sender address is rebuilt for every reply, so recvfrom reports the address of the most
     recent one. */
  memset(&s->from, 0, sizeof s->from);
  s->from.nl_family = AF_NETLINK;
  s->from_length = sizeof s->from;
  size_t size = sizeof reply;
  /* Only ANSWER sends the well-formed reply; every other kind changes its sender address, length,
     flags or size, or (SILENT) sends nothing. */
  switch (reply_kind) {
    case KERNEL_TRACER_NETLINK_ANSWER:
      break;
    case KERNEL_TRACER_NETLINK_FOREIGN:
      s->from.nl_pid = KERNEL_TRACER_NETLINK_FOREIGN_PORT;
      break;
    case KERNEL_TRACER_NETLINK_ODD_ADDRESS:
      s->from_length = 8;
      break;
    case KERNEL_TRACER_NETLINK_SHORT:
      size = 16;
      break;
    case KERNEL_TRACER_NETLINK_TRUNCATED:
      store16(reply + 6, 0x20);
      break;
    case KERNEL_TRACER_NETLINK_EMPTY:
      size = 0;
      break;
    case KERNEL_TRACER_NETLINK_SILENT:
      return;
    case KERNEL_TRACER_NETLINK_FRAGMENT:
      size = 8;
      break;
    case KERNEL_TRACER_NETLINK_HEADER_ONLY:
      store32(reply, 16);
      size = 16;
      break;
  }
  /* MSG_DONTWAIT keeps a full receive queue from blocking while peer_mutex is held; such a reply
     is lost, as the result is not checked. */
  __real_sendto(s->kernel_fd, reply, size, MSG_DONTWAIT, NULL, 0);
}

int __wrap_socket(int domain, int type, int protocol) {
  if (domain != AF_NETLINK || protocol != KERNEL_TRACER_NETLINK_PROTOCOL)
    return __real_socket(domain, type, protocol);
  pthread_mutex_lock(&peer_mutex);
  if (!enabled) {
    pthread_mutex_unlock(&peer_mutex);
    return __real_socket(domain, type, protocol);
  }
  int result = -1;
  /* The planned failure is taken first, so it wins over EMFILE and is used up even when no slot is
     free. */
  int error = take_failure(KERNEL_TRACER_NETLINK_SOCKET);
  struct peer_socket* s = NULL;
  for (int i = 0; s == NULL && i < MAX_SOCKETS; ++i)
    if (sockets[i].user_fd < 0) s = &sockets[i];
  if (error == 0 && s == NULL) error = EMFILE;
  int pair[2];
  /* Datagram sockets keep message boundaries, so each reply is received as one message, at most as
     long as was sent. */
  if (error == 0 && socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) error = errno;
  if (error == 0) {
    /* Clearing drops the previous user's bind and sender address; from_length 0 means a recvfrom
       before any reply reports an empty address. */
    memset(s, 0, sizeof *s);
    s->user_fd = pair[0];
    s->kernel_fd = pair[1];
    ++seen.open_sockets;
    seen.socket_type = type;
    result = pair[0];
  }
  pthread_mutex_unlock(&peer_mutex);
  if (result < 0) errno = error;
  return result;
}

/* Needs a whole sockaddr_nl of family AF_NETLINK; port 0 never conflicts, and rebinding the same
   socket to its own port is allowed because it skips itself. */
int __wrap_bind(int fd, const struct sockaddr* address, socklen_t length) {
  pthread_mutex_lock(&peer_mutex);
  struct peer_socket* s = find_socket(fd);
  if (s == NULL) {
    pthread_mutex_unlock(&peer_mutex);
    return __real_bind(fd, address, length);
  }
  int error = take_failure(KERNEL_TRACER_NETLINK_BIND);
  struct sockaddr_nl local;
  memset(&local, 0, sizeof local);
  if (error == 0 && (address == NULL || length < sizeof local)) error = EINVAL;
  if (error == 0) {
    memcpy(&local, address, sizeof local);
    if (local.nl_family != AF_NETLINK) error = EINVAL;
  }
  for (int i = 0; error == 0 && i < MAX_SOCKETS; ++i) {
    if (&sockets[i] != s && sockets[i].user_fd >= 0 && sockets[i].bound &&
        sockets[i].port == local.nl_pid && local.nl_pid != 0)
      error = EADDRINUSE;
  }
  if (error == 0) {
    s->bound = 1;
    s->port = local.nl_pid;
    seen.bound = local;
    seen.bound_length = length;
  }
  pthread_mutex_unlock(&peer_mutex);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

/* The request is carried out and its reply queued before this returns, so a following recvfrom
   finds the reply waiting; flags are ignored. */
ssize_t __wrap_sendto(int fd, const void* data, size_t length, int flags,
                      const struct sockaddr* address, socklen_t address_length) {
  pthread_mutex_lock(&peer_mutex);
  struct peer_socket* s = find_socket(fd);
  if (s == NULL) {
    pthread_mutex_unlock(&peer_mutex);
    return __real_sendto(fd, data, length, flags, address, address_length);
  }
  int error = take_failure(KERNEL_TRACER_NETLINK_SENDTO);
  struct sockaddr_nl destination;
  memset(&destination, 0, sizeof destination);
  if (error == 0 && (address == NULL || address_length < sizeof destination)) error = EINVAL;
  if (error == 0) {
    /* Only nl_family and nl_pid decide; the rest of the address is recorded in seen but not
       checked. */
    memcpy(&destination, address, sizeof destination);
    if (destination.nl_family != AF_NETLINK) error = EINVAL;
    /* Only the kernel listens here; no other port exists. */
    else if (destination.nl_pid != 0)
      error = ECONNREFUSED;
  }
  if (error == 0 && data == NULL && length != 0) error = EFAULT;
  ssize_t result = -1;
  if (error == 0) {
    const unsigned char* request = (const unsigned char*)data;
    seen.destination = destination;
    seen.destination_length = address_length;
    ++seen.requests;
    seen.request_length = length;
    memset(seen.request, 0, sizeof seen.request);
    /* Keeps only as many bytes as seen.request holds; the rest of it stays zero. */
    memcpy(seen.request, request, length < sizeof seen.request ? length : sizeof seen.request);
    const int32_t answer = carry_out(request, length);
    seen.result = result_forced ? forced_result : answer;
    send_reply(s, request, length, seen.result);
    result = (ssize_t)length;
    /* The whole request was still carried out; only the reported length is shortened, and
       short_send is cleared after every accepted send. */
    if (short_send != 0 && short_send < length) result = (ssize_t)short_send;
    short_send = 0;
  }
  pthread_mutex_unlock(&peer_mutex);
  if (error != 0) errno = error;
  return result;
}

/* A planned failure fails the call before it waits for data. */
ssize_t __wrap_recvfrom(int fd, void* buffer, size_t length, int flags, struct sockaddr* address,
                        socklen_t* address_length) {
  pthread_mutex_lock(&peer_mutex);
  struct peer_socket* s = find_socket(fd);
  if (s == NULL) {
    pthread_mutex_unlock(&peer_mutex);
    return __real_recvfrom(fd, buffer, length, flags, address, address_length);
  }
  const int error = take_failure(KERNEL_TRACER_NETLINK_RECVFROM);
  pthread_mutex_unlock(&peer_mutex);
  if (error != 0) {
    errno = error;
    return -1;
  }

  /* Waits outside the lock, as a real receive would. */
  const ssize_t received = __real_recvfrom(fd, buffer, length, flags, NULL, NULL);
  if (received < 0 || address == NULL || address_length == NULL) return received;
  pthread_mutex_lock(&peer_mutex);
  /* Looked up again because the socket may have been closed while this thread waited. */
  s = find_socket(fd);
  if (s != NULL) {
    /* Copies no more than the caller's room or the stored length, but reports the stored length,
       as recvfrom does for a longer address; ODD_ADDRESS thus reports 8. */
    const size_t room = *address_length < s->from_length ? *address_length : s->from_length;
    memcpy(address, &s->from, room < sizeof s->from ? room : sizeof s->from);
    *address_length = s->from_length;
  }
  pthread_mutex_unlock(&peer_mutex);
  return received;
}

int __wrap_close(int fd) {
  pthread_mutex_lock(&peer_mutex);
  struct peer_socket* s = find_socket(fd);
  if (s == NULL) {
    pthread_mutex_unlock(&peer_mutex);
    return __real_close(fd);
  }
  /* The slot is freed under the lock and both ends closed outside it; the peer end is closed
     first. */
  const int kernel_fd = s->kernel_fd;
  s->user_fd = s->kernel_fd = -1;
  --seen.open_sockets;
  pthread_mutex_unlock(&peer_mutex);
  __real_close(kernel_fd);
  return __real_close(fd);
}

void kernel_tracer_netlink_enable(int on) {
  pthread_mutex_lock(&peer_mutex);
  enabled = on != 0;
  pthread_mutex_unlock(&peer_mutex);
}

/* Open sockets keep their slots and stay emulated, so their count is carried over; planned
   failures, short send, forced result and reply kind are cleared, and emulation is switched off. */
void kernel_tracer_netlink_reset(void) {
  pthread_mutex_lock(&peer_mutex);
  enabled = 0;
  reply_kind = KERNEL_TRACER_NETLINK_ANSWER;
  result_forced = 0;
  forced_result = 0;
  memset(planned_failure, 0, sizeof planned_failure);
  short_send = 0;
  const int open_sockets = seen.open_sockets;
  memset(&seen, 0, sizeof seen);
  seen.open_sockets = open_sockets;
  pthread_mutex_unlock(&peer_mutex);
}

void kernel_tracer_netlink_set_reply(enum kernel_tracer_netlink_reply reply) {
  pthread_mutex_lock(&peer_mutex);
  reply_kind = reply;
  pthread_mutex_unlock(&peer_mutex);
}

void kernel_tracer_netlink_force_result(int32_t result) {
  pthread_mutex_lock(&peer_mutex);
  result_forced = 1;
  forced_result = result;
  pthread_mutex_unlock(&peer_mutex);
}

/* Out-of-range calls are ignored; error 0 cancels a planned failure. */
void kernel_tracer_netlink_fail(enum kernel_tracer_netlink_call call, int error) {
  if ((int)call < 0 || call >= KERNEL_TRACER_NETLINK_CALLS) return;
  pthread_mutex_lock(&peer_mutex);
  planned_failure[call] = error;
  pthread_mutex_unlock(&peer_mutex);
}

void kernel_tracer_netlink_short_send(size_t bytes) {
  pthread_mutex_lock(&peer_mutex);
  short_send = bytes;
  pthread_mutex_unlock(&peer_mutex);
}

/* Copies the record under the lock, so the copy stays consistent while other threads go on
   calling. */
void kernel_tracer_netlink_report(struct kernel_tracer_netlink_seen* out) {
  pthread_mutex_lock(&peer_mutex);
  *out = seen;
  pthread_mutex_unlock(&peer_mutex);
}
