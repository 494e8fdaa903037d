/* trace-control: requests to the kernel tracer over netlink. */
#define _GNU_SOURCE
#include "trace_control.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Error code of the last failing call, read by lttctl_errstr and lttctl_perror. No function here
   resets it on success, so it means something only right after a failure. */
int lttctl_errno;

/* Indexed directly by the error code, so the entries must keep the order of the LTTCTL_ERR_
   numbering. */
static const char* const error_texts[LTTCTL_MAXERR + 1] = {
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

const char* lttctl_errstr(void) {
  /* A code outside 0..LTTCTL_MAXERR would index past the table, so it is reported as an
     implementation error instead. */
  if (lttctl_errno < 0 || lttctl_errno > LTTCTL_MAXERR) return error_texts[LTTCTL_ERR_IMPL];
  return error_texts[lttctl_errno];
}

void lttctl_perror(const char* msg) {
  /* Both values are captured before fprintf can change errno. For example, msg "Create handle"
     with code LTTCTL_ERR_SOCKET and errno EACCES prints "Create handle: Unable to create netlink
     socket: Permission denied". A zero code or a zero errno drops its part of the line. */
  const int saved = errno;
  const int code = lttctl_errno;
  /* One call, so that the line reaches the unbuffered stream in one write. */
  fprintf(stderr, "%s%s%s%s%s\n", msg != NULL ? msg : "ERROR", code != 0 ? ": " : "",
          code != 0 ? lttctl_errstr() : "", saved != 0 ? ": " : "",
          saved != 0 ? strerror(saved) : "");
  errno = saved;
}

struct lttctl_handle* lttctl_create_handle(void) {
  struct lttctl_handle* h = (struct lttctl_handle*)malloc(sizeof *h);
  if (h == NULL) {
    lttctl_errno = LTTCTL_ERR_HANDLE;
    goto fail;
  }
  memset(h, 0, sizeof *h);
  h->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, LTTCTL_NETLINK_PROTOCOL);
  if (h->fd < 0) {
    lttctl_errno = LTTCTL_ERR_SOCKET;
    goto fail;
  }
  h->local.nl_family = AF_NETLINK;
  /* The socket is bound with the process id as its netlink port. A second handle in the same
     process would ask for the same port, which bind refuses. */
  h->local.nl_pid = (uint32_t)getpid();
  h->local.nl_groups = 0;
  if (bind(h->fd, (const struct sockaddr*)&h->local, sizeof h->local) < 0) {
    lttctl_errno = LTTCTL_ERR_BIND;
    goto fail;
  }
  h->peer.nl_family = AF_NETLINK;
  /* Port 0 addresses the kernel, which receives every request. */
  h->peer.nl_pid = 0;
  h->peer.nl_groups = 0;
  return h;

fail:
  /* Printed before the clean-up below, while errno still holds the cause of the failing call. */
  lttctl_perror("Create handle");
  if (h != NULL) {
    /* The caller may print the cause again: keep errno as the failure left it. */
    const int saved = errno;
    if (h->fd >= 0) close(h->fd);
    free(h);
    errno = saved;
  }
  return NULL;
}

/* Accepts NULL and always returns 0; a failing close is not reported. */
int lttctl_destroy_handle(struct lttctl_handle* h) {
  if (h != NULL) {
    close(h->fd);
    free(h);
  }
  return 0;
}

ssize_t lttctl_netlink_sendto(const struct lttctl_handle* h, const void* data, size_t length) {
  const ssize_t sent =
      sendto(h->fd, data, length, 0, (const struct sockaddr*)&h->peer, sizeof h->peer);
  /* Only a negative result is flagged here; exchange checks for a short send itself. */
  if (sent < 0) lttctl_errno = LTTCTL_ERR_SEND;
  return sent;
}

/* Waits until the socket is readable or `timeout` microseconds have passed
 * (none when negative). Returns 1 readable, 0 after printing "timeout" or
 * "eintr", -1 on failure. poll rather than select: a descriptor number
 * above FD_SETSIZE must not write past an fd_set. */
static int wait_readable(int fd, int timeout) {
  struct pollfd p = {fd, POLLIN, 0};
  struct timespec limit = {0, 0};
  /* The microseconds are split into the timespec: 2500000 becomes 2 s and 500000000 ns. Otherwise
     the limit stays zero and ppoll checks only once, without waiting. */
  if (timeout > 0) {
    limit.tv_sec = timeout / 1000000;
    limit.tv_nsec = (long)(timeout % 1000000) * 1000;
  }
  const int ready = ppoll(&p, 1, &limit, NULL);
  if (ready < 0) {
    /* An interrupted wait returns 0, as a timeout does, but leaves lttctl_errno unchanged. */
    if (errno == EINTR) {
      printf("eintr\n");
      return 0;
    }
    lttctl_errno = LTTCTL_ERR_RECV;
    lttctl_perror("Netlink recvfrom");
    return -1;
  }
  if (ready == 0) {
    lttctl_errno = LTTCTL_ERR_TIMEOUT;
    printf("timeout\n");
    return 0;
  }
  return 1;
}

static ssize_t recv_failed(int code) {
  lttctl_errno = code;
  lttctl_perror("Netlink recvfrom");
  return -1;
}

ssize_t lttctl_netlink_recvfrom(const struct lttctl_handle* h, unsigned char* buffer, size_t size,
                                int timeout) {
  /* The buffer must hold at least a netlink header, or the header checks below could not read one. */
  if (size < sizeof(struct nlmsghdr)) return recv_failed(LTTCTL_ERR_RECVBUF);
  /* A timeout of 0 skips the wait, and recvfrom blocks until a message arrives. */
  if (timeout != 0) {
    const int ready = wait_readable(h->fd, timeout);
    if (ready <= 0) return ready;
  }

  struct sockaddr_nl sender;
  memset(&sender, 0, sizeof sender);
  socklen_t sender_length = sizeof sender;
  const ssize_t received =
      recvfrom(h->fd, buffer, size, 0, (struct sockaddr*)&sender, &sender_length);
  if (received < 0) return recv_failed(LTTCTL_ERR_RECV);
  /* Only the kernel may answer: anything from a user port is refused. */
  if (sender_length != sizeof sender || sender.nl_pid != 0) return recv_failed(LTTCTL_ERR_RECV);
  if (received == 0) return recv_failed(LTTCTL_ERR_NLEOF);
  struct nlmsghdr header;
  if ((size_t)received < sizeof header) return recv_failed(LTTCTL_ERR_RTRUNC);
  memcpy(&header, buffer, sizeof header);
  /* The message is refused when the kernel flags it as truncated, or when its declared length runs
     past the bytes actually received. */
  if ((header.nlmsg_flags & LTTCTL_TRUNCATED_FLAG) != 0 || header.nlmsg_len > (size_t)received)
    return recv_failed(LTTCTL_ERR_RTRUNC);
  return received;
}

/* Copies `text` into a 255-byte field: at most 255 bytes, the rest of the
 * (zeroed) field left as zeros. */
static void put_field(char field[LTTCTL_FIELD_SIZE], const char* text) {
  /* No terminating zero is copied. A 300-byte text fills all 255 bytes and is cut there; a shorter
     text ends at the zeros the caller already put in the field. */
  if (text != NULL) memcpy(field, text, strnlen(text, LTTCTL_FIELD_SIZE));
}

static void init_request(struct lttctl_request* request, const struct lttctl_handle* h,
                         uint16_t flags, const char* name, enum lttctl_operation operation) {
  /* Clearing the whole request first sets to zero every field not filled here, such as the type
     and arguments of operations other than create. It also gives put_field the zeroed fields it
     needs. */
  memset(request, 0, sizeof *request);
  request->header.nlmsg_len = sizeof *request;
  request->header.nlmsg_type = LTTCTL_MESSAGE_TYPE;
  request->header.nlmsg_flags = flags;
  request->header.nlmsg_seq = 0;
  request->header.nlmsg_pid = h->local.nl_pid;
  put_field(request->name, name);
  request->operation = (uint32_t)operation;
}

/* Sends `request` and reads the tracer's answer; see the header for the
 * results. */
static int exchange(const struct lttctl_handle* h, const struct lttctl_request* request,
                    const char* error_text) {
  const ssize_t sent = lttctl_netlink_sendto(h, request, sizeof *request);
  if (sent < 0) {
    lttctl_perror(error_text);
    return 1;
  }
  /* A partial send would hand the tracer a truncated request, so it counts as a failure. */
  if ((size_t)sent != sizeof *request) {
    lttctl_errno = LTTCTL_ERR_STRUNC;
    lttctl_perror(error_text);
    return 1;
  }
  struct lttctl_reply reply;
  memset(&reply, 0, sizeof reply);
  const ssize_t received = lttctl_netlink_recvfrom(h, (unsigned char*)&reply, sizeof reply, 0);
  if (received <= 0) {
    lttctl_perror(error_text);
    return 1;
  }
  /* A reply that ends before its result carries no answer. */
  if ((size_t)received < offsetof(struct lttctl_reply, result) + sizeof reply.result) {
    lttctl_errno = LTTCTL_ERR_RTRUNC;
    lttctl_perror(error_text);
    return 1;
  }
  /* The result is 0 on success and 1 for a local failure. Otherwise it is the tracer's nonzero
     result, which is also placed in errno so that lttctl_perror prints its text. */
  if (reply.result == 0) return 0;
  errno = reply.result;
  lttctl_perror(error_text);
  return reply.result;
}

/* A call without handle or name: nothing can be sent. */
static int misuse(const char* error_text) {
  lttctl_errno = LTTCTL_ERR_IMPL;
  lttctl_perror(error_text);
  return 1;
}

int lttctl_create_trace(const struct lttctl_handle* h, const char* name, unsigned int value,
                        const char* type, unsigned int argument1, unsigned int argument2,
                        unsigned int argument3, unsigned int argument4, unsigned int argument5,
                        unsigned int argument6) {
  static const char error_text[] = "Create Trace Error";
  /* Checked before anything is built, so nothing is sent and 1 is returned. */
  if (h == NULL || name == NULL) return misuse(error_text);
  struct lttctl_request request;
  /* Only creation asks for NLM_F_ACK; the other operations send NLM_F_REQUEST alone, yet every
     operation waits for a reply in exchange. */
  init_request(&request, h, NLM_F_REQUEST | NLM_F_ACK, name, LTTCTL_OP_CREATE);
  put_field(request.type, type);
  request.value = value;
  request.arguments[0] = argument1;
  request.arguments[1] = argument2;
  request.arguments[2] = argument3;
  request.arguments[3] = argument4;
  request.arguments[4] = argument5;
  request.arguments[5] = argument6;
  return exchange(h, &request, error_text);
}

/* Shared by destroy, start and stop: the request carries only the name and the operation, and
   every other field is zero. */
static int simple_operation(const struct lttctl_handle* h, const char* name,
                            enum lttctl_operation operation, const char* error_text) {
  if (h == NULL || name == NULL) return misuse(error_text);
  struct lttctl_request request;
  init_request(&request, h, NLM_F_REQUEST, name, operation);
  return exchange(h, &request, error_text);
}

int lttctl_destroy_trace(const struct lttctl_handle* h, const char* name) {
  return simple_operation(h, name, LTTCTL_OP_DESTROY, "Destroy Trace Channels Error");
}

int lttctl_start(const struct lttctl_handle* h, const char* name) {
  return simple_operation(h, name, LTTCTL_OP_START, "Start Trace Error");
}

int lttctl_stop(const struct lttctl_handle* h, const char* name) {
  return simple_operation(h, name, LTTCTL_OP_STOP, "Stop Trace Error");
}
