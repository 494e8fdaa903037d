/* trace-control: asks the kernel tracer to create, start, stop and destroy
 * kernel traces, over the tracer's netlink control channel (protocol 31).
 *
 * Delivered as the relocatable object trace-control.o; these are its
 * exported names. One request message per operation, one reply whose 32-bit
 * word at offset 16 is the tracer's result. The layouts below are fixed byte
 * by byte, in the target's byte order (little-endian). Compiles as C (C11 or
 * later) and C++; Linux only.
 *
 * Errors: every failure sets `lttctl_errno` (never cleared) and is reported
 * once on standard error through lttctl_perror(), with these exceptions: the
 * receive timeout only prints "timeout" on standard output, an interrupted
 * wait only prints "eintr" there.
 *
 * Threads: a handle is for one thread at a time; `lttctl_errno` is one for the
 * whole process.
 */
#ifndef KDL_TRACING_TRACE_CONTROL_H_
#define KDL_TRACING_TRACE_CONTROL_H_

#include <assert.h>
#include <linux/netlink.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the tracer's messages are little-endian and written with native stores"
#endif

#define LTTCTL_NETLINK_PROTOCOL 31
#define LTTCTL_MESSAGE_TYPE 17
#define LTTCTL_FIELD_SIZE 255      /* trace name and trace type fields */
#define LTTCTL_REPLY_SIZE 580      /* the buffer a reply is read into */
#define LTTCTL_TRUNCATED_FLAG 0x20 /* in a received header's flags */

/* Operations of a request. */
enum lttctl_operation {
  LTTCTL_OP_CREATE = 0,
  LTTCTL_OP_DESTROY = 1,
  LTTCTL_OP_START = 2,
  LTTCTL_OP_STOP = 3,
};

/* Error codes of lttctl_errno; lttctl_errstr() gives their texts. */
enum lttctl_error {
  LTTCTL_ERR_UNKNOWN = 0,   /* "Unknown error" */
  LTTCTL_ERR_IMPL = 1,      /* "Implementation error" */
  LTTCTL_ERR_HANDLE = 2,    /* "Unable to create netlink handle" */
  LTTCTL_ERR_SOCKET = 3,    /* "Unable to create netlink socket" */
  LTTCTL_ERR_BIND = 4,      /* "Unable to bind netlink socket" */
  LTTCTL_ERR_BUFFER = 5,    /* "Unable to allocate buffer" */
  LTTCTL_ERR_RECV = 6,      /* "Failed to receive netlink message" */
  LTTCTL_ERR_NLEOF = 7,     /* "Received EOF on netlink socket" */
  LTTCTL_ERR_ADDRLEN = 8,   /* "Invalid peer address length" */
  LTTCTL_ERR_STRUNC = 9,    /* "Sent message truncated" */
  LTTCTL_ERR_RTRUNC = 10,   /* "Received message truncated" */
  LTTCTL_ERR_NLRECV = 11,   /* "Received error from netlink" */
  LTTCTL_ERR_SEND = 12,     /* "Failed to send netlink message" */
  LTTCTL_ERR_SUPP = 13,     /* "Operation not supported" */
  LTTCTL_ERR_RECVBUF = 14,  /* "Receive buffer size invalid" */
  LTTCTL_ERR_TIMEOUT = 15,  /* "Timeout" */
  LTTCTL_ERR_PROTOCOL = 16, /* "Invalid protocol specified" */
  LTTCTL_MAXERR = LTTCTL_ERR_PROTOCOL
};

/* The handle, 28 bytes: the socket, the local netlink address (family 16,
 * port id = the process id, groups 0) and the kernel's (family 16, port 0,
 * groups 0). */
struct lttctl_handle {
  int fd;
  struct sockaddr_nl local;
  struct sockaddr_nl peer;
};
static_assert(sizeof(struct sockaddr_nl) == 12, "netlink address");
static_assert(offsetof(struct lttctl_handle, fd) == 0, "fd");
static_assert(offsetof(struct lttctl_handle, local) == 4, "local");
static_assert(offsetof(struct lttctl_handle, peer) == 16, "peer");
static_assert(sizeof(struct lttctl_handle) == 28, "handle size");

/* The request of every operation, 560 bytes. */
struct lttctl_request {
  struct nlmsghdr header;       /* length 560, type 17, flags, sequence 0, local port id */
  char name[LTTCTL_FIELD_SIZE]; /* at most 255 bytes, zero-filled, no zero when full */
  char type[LTTCTL_FIELD_SIZE]; /* create only; zeros otherwise */
  uint16_t zero;
  uint32_t operation;    /* enum lttctl_operation */
  uint32_t value;        /* create only: the integer after the name */
  uint32_t arguments[6]; /* create only: the six integers after the type */
};
static_assert(sizeof(struct nlmsghdr) == 16, "netlink header");
static_assert(offsetof(struct nlmsghdr, nlmsg_len) == 0, "length");
static_assert(offsetof(struct nlmsghdr, nlmsg_type) == 4, "type");
static_assert(offsetof(struct nlmsghdr, nlmsg_flags) == 6, "flags");
static_assert(offsetof(struct nlmsghdr, nlmsg_seq) == 8, "sequence");
static_assert(offsetof(struct nlmsghdr, nlmsg_pid) == 12, "port id");
static_assert(offsetof(struct lttctl_request, name) == 16, "name");
static_assert(offsetof(struct lttctl_request, type) == 271, "type");
static_assert(offsetof(struct lttctl_request, zero) == 526, "zero");
static_assert(offsetof(struct lttctl_request, operation) == 528, "operation");
static_assert(offsetof(struct lttctl_request, value) == 532, "value");
static_assert(offsetof(struct lttctl_request, arguments) == 536, "arguments");
static_assert(sizeof(struct lttctl_request) == 560, "request size");

/* A reply as read: the header, the tracer's result (0 for success), and the
 * rest of the 580-byte buffer. */
struct lttctl_reply {
  struct nlmsghdr header;
  int32_t result;
  unsigned char rest[LTTCTL_REPLY_SIZE - 20];
};
static_assert(offsetof(struct lttctl_reply, result) == 16, "result");
static_assert(sizeof(struct lttctl_reply) == LTTCTL_REPLY_SIZE, "reply size");

/* The last error code; set on errors, never cleared. */
extern int lttctl_errno;

/* Opens a raw netlink socket of protocol 31 and binds it to port id = the
 * process id. Returns the handle, owned by the caller until
 * lttctl_destroy_handle(). On failure returns NULL after
 * lttctl_perror("Create handle"), with lttctl_errno LTTCTL_ERR_HANDLE (no
 * memory), LTTCTL_ERR_SOCKET or LTTCTL_ERR_BIND, and errno as the failed call
 * left it. A second handle in the same process fails to bind: the port id is
 * taken. */
struct lttctl_handle* lttctl_create_handle(void);

/* Closes the socket and frees the handle; NULL is accepted. Returns 0. */
int lttctl_destroy_handle(struct lttctl_handle* h);

/* The four trace operations. Each sends one request (create with flags 5,
 * request and acknowledgement; the others with flags 1) and waits for the
 * reply without a time limit. Returns 0 when the tracer answers 0; 1 when the
 * request could not be sent or no valid reply was received (also for a NULL
 * handle or name: LTTCTL_ERR_IMPL), after lttctl_perror() with the
 * operation's text ("Create Trace Error", "Destroy Trace Channels Error",
 * "Start Trace Error", "Stop Trace Error"); otherwise the tracer's non-zero
 * result, which is also stored in errno, after lttctl_perror() with the
 * operation's text. `name` and `type` are sent cut to 255 bytes; a NULL
 * `type` is sent as an empty one. `value` and the six arguments go to the
 * tracer unchanged; their meaning is the tracer's. */
int lttctl_create_trace(const struct lttctl_handle* h, const char* name, unsigned int value,
                        const char* type, unsigned int argument1, unsigned int argument2,
                        unsigned int argument3, unsigned int argument4, unsigned int argument5,
                        unsigned int argument6);
int lttctl_destroy_trace(const struct lttctl_handle* h, const char* name);
int lttctl_start(const struct lttctl_handle* h, const char* name);
int lttctl_stop(const struct lttctl_handle* h, const char* name);

/* The text of lttctl_errno; codes outside the table give
 * "Implementation error". The text is static. */
const char* lttctl_errstr(void);

/* Writes one line on standard error: `msg` (or "ERROR" when NULL), then, if
 * lttctl_errno is not 0, ": " and lttctl_errstr(), then, if errno is not 0,
 * ": " and its system error text, then a line feed. Leaves errno as it was. */
void lttctl_perror(const char* msg);

/* Lower level, used by the operations. */

/* Sends `length` bytes from `data` to the kernel. Returns what sendto
 * returns; a negative result sets LTTCTL_ERR_SEND. */
ssize_t lttctl_netlink_sendto(const struct lttctl_handle* h, const void* data, size_t length);

/* Receives one message into `buffer` (`size` bytes). `timeout` in
 * microseconds: 0 waits in the receive itself; a positive value waits at most
 * that long for the socket to become readable; a negative one only checks.
 * Returns the number of bytes received. Returns 0 when the time ran out
 * (LTTCTL_ERR_TIMEOUT, "timeout" printed on standard output) or the wait was
 * interrupted by a signal ("eintr" printed on standard output). Returns -1
 * after lttctl_perror("Netlink recvfrom") with lttctl_errno:
 * LTTCTL_ERR_RECVBUF for a buffer smaller than a netlink header,
 * LTTCTL_ERR_RECV when the wait or the receive failed or the sender is not
 * the kernel (address not 12 bytes or port id not 0), LTTCTL_ERR_NLEOF for a
 * message of 0 bytes, LTTCTL_ERR_RTRUNC when the header carries the truncated
 * flag (0x20), is incomplete, or says more bytes than were received. The
 * sender's address is checked, never stored in the handle. */
ssize_t lttctl_netlink_recvfrom(const struct lttctl_handle* h, unsigned char* buffer, size_t size,
                                int timeout);

#ifdef __cplusplus
}
#endif

#endif /* KDL_TRACING_TRACE_CONTROL_H_ */
