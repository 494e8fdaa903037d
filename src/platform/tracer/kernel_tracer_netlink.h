/* The kernel tracer's netlink control channel (protocol 31), played in user
 * space for tests of the trace control library.
 *
 * This machine's kernel has no such protocol, so the peer is put between a
 * test program's code and the C library at link time: the library
 * `kernel-tracer-netlink-peer` defines __wrap_socket, __wrap_bind,
 * __wrap_sendto, __wrap_recvfrom and __wrap_close and makes whatever links it
 * link with -Wl,--wrap= for those five calls. Only a test program should link
 * it.
 *
 * Switched off (the start, and after kernel_tracer_netlink_reset()), every
 * call goes to the C library unchanged: a socket of protocol 31 fails as the
 * machine's kernel makes it fail. Switched on, socket(AF_NETLINK, type, 31)
 * returns a descriptor that the peer serves (one end of a Unix datagram
 * socket pair, so that poll and select see replies arrive); bind, sendto,
 * recvfrom and close on it go to the peer, every other descriptor to the C
 * library.
 *
 * The peer reads each request in the 560-byte layout of the trace control
 * library (little-endian):
 *   0 length (u32), 4 type (u16, 17), 6 flags (u16), 8 sequence (u32),
 *   12 sender port (u32), 16 name (255 bytes), 271 transport type (255
 *   bytes), 528 operation (u32: 0 create, 1 destroy, 2 start, 3 stop),
 *   532 and 536..559 the create operation's integers,
 * carries the operation out on the stand-in tracer's trace list
 * (ltt_tracer_standin.h; created traces get LTT_STANDIN_DEFAULT_CAPACITY
 * bytes a channel) and answers with a 20-byte message: a netlink header
 * (length 20, type 17, flags 0, the request's sequence number, the
 * requester's port) and the result as a 32-bit word at offset 16: 0, or an
 * errno value: EINVAL for a malformed request (too short, length field not
 * the size sent, type not 17, unknown operation, empty name or type),
 * EEXIST, ENOENT, ENOMEM as the stand-in gives them. The answer comes from
 * the kernel's address (family 16, port 0, groups 0; 12 bytes) unless a test
 * chooses another reply kind.
 *
 * All functions are thread-safe. A receive with no reply waiting blocks, as
 * on a real socket.
 */
#ifndef KDL_PLATFORM_TRACER_KERNEL_TRACER_NETLINK_H_
#define KDL_PLATFORM_TRACER_KERNEL_TRACER_NETLINK_H_

#include <linux/netlink.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KERNEL_TRACER_NETLINK_PROTOCOL 31
#define KERNEL_TRACER_NETLINK_REQUEST_SIZE 560
#define KERNEL_TRACER_NETLINK_REQUEST_TYPE 17
#define KERNEL_TRACER_NETLINK_REPLY_SIZE 20
/* The port the foreign replies come from. */
#define KERNEL_TRACER_NETLINK_FOREIGN_PORT 4242u
/* Most bytes of a request the peer keeps for inspection. */
#define KERNEL_TRACER_NETLINK_MAX_KEPT 1024

/* What the peer sends back for the next requests. */
enum kernel_tracer_netlink_reply {
  KERNEL_TRACER_NETLINK_ANSWER = 0,  /* the answer, from the kernel */
  KERNEL_TRACER_NETLINK_FOREIGN,     /* the answer, from port KERNEL_TRACER_NETLINK_FOREIGN_PORT */
  KERNEL_TRACER_NETLINK_ODD_ADDRESS, /* the answer, with an 8-byte sender address */
  KERNEL_TRACER_NETLINK_SHORT,       /* the answer's first 16 bytes (its header still says 20) */
  KERNEL_TRACER_NETLINK_TRUNCATED,   /* the answer with flag 0x20 set in its header */
  KERNEL_TRACER_NETLINK_EMPTY,       /* a message of 0 bytes */
  KERNEL_TRACER_NETLINK_SILENT,      /* nothing */
  KERNEL_TRACER_NETLINK_FRAGMENT,    /* the answer's first 8 bytes: not even a header */
  KERNEL_TRACER_NETLINK_HEADER_ONLY, /* a 16-byte message whose header says 16: no result */
};

/* The calls the peer can make fail. */
enum kernel_tracer_netlink_call {
  KERNEL_TRACER_NETLINK_SOCKET = 0,
  KERNEL_TRACER_NETLINK_BIND,
  KERNEL_TRACER_NETLINK_SENDTO,
  KERNEL_TRACER_NETLINK_RECVFROM,
  KERNEL_TRACER_NETLINK_CALLS
};

/* What the peer saw. */
struct kernel_tracer_netlink_seen {
  int open_sockets;         /* peer sockets not yet closed */
  int socket_type;          /* the type argument of the last protocol-31 socket() */
  struct sockaddr_nl bound; /* the address of the last successful bind */
  socklen_t bound_length;
  struct sockaddr_nl destination; /* the destination of the last request */
  socklen_t destination_length;
  unsigned long requests;                                /* requests received */
  unsigned char request[KERNEL_TRACER_NETLINK_MAX_KEPT]; /* the last one */
  size_t request_length;                                 /* its full length */
  int32_t result;                                        /* the result of the last answer */
};

/* Switches the peer on (non-zero) or off. Sockets already open stay served. */
void kernel_tracer_netlink_enable(int on);

/* Off, reply kind ANSWER, no forced result, no planned failure, no short
 * send, what was seen forgotten. Sockets still open stay served. */
void kernel_tracer_netlink_reset(void);

/* Reply kind for every following request. */
void kernel_tracer_netlink_set_reply(enum kernel_tracer_netlink_reply reply);

/* Every following answer carries `result`, whatever the operation gives
 * (the operation is still carried out). */
void kernel_tracer_netlink_force_result(int32_t result);

/* The next call of kind `call` on a peer socket (for SOCKET: the next
 * protocol-31 socket() while on) fails with errno `error`. */
void kernel_tracer_netlink_fail(enum kernel_tracer_netlink_call call, int error);

/* The next request is taken (and answered) whole, but sendto reports only
 * `bytes` sent. */
void kernel_tracer_netlink_short_send(size_t bytes);

/* Copies what the peer saw into *seen. */
void kernel_tracer_netlink_report(struct kernel_tracer_netlink_seen* seen);

#ifdef __cplusplus
}
#endif

#endif /* KDL_PLATFORM_TRACER_KERNEL_TRACER_NETLINK_H_ */
