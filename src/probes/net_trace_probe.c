/* net-trace-probe: socket, packet and interface address events.
 *
 * Socket events (facility socket) carry the socket, the family, type and
 * protocol of its sock, and the marker's last argument; packet events
 * (facility network) the packet buffer and its protocol field; interface
 * address events (facility network_ip_interface, in the network channel)
 * the interface label and, when an address is added, the address. */
#include "probe_tracer.h"

/* The fields are read now, while the marker's caller holds the socket. */
static void socket_event(unsigned char event_id, const struct socket* sock, uint32_t value) {
  const struct sock* sk = sock != NULL ? sock->sk : NULL;
  struct probe_socket_payload payload;
  probe_put32(payload.socket, probe_pointer(sock));
  probe_put32(payload.family, sk != NULL ? (uint32_t)sk->sk_family : 0);
  probe_put32(payload.type, sk != NULL ? (uint32_t)sk->sk_type : 0);
  probe_put32(payload.protocol, sk != NULL ? (uint32_t)sk->sk_protocol : 0);
  probe_put32(payload.value, value);
  probe_trace_bytes(ltt_facility_socket_5E76ED18, event_id, &payload, sizeof payload);
}

static void probe_net_socket_create(const char* format, ...) {
  va_list args;
  struct socket* sock;
  int retval;

  va_start(args, format);
  sock = va_arg(args, struct socket*);
  retval = va_arg(args, int);
  va_end(args);
  socket_event(1, sock, (uint32_t)retval);
}

static void probe_net_socket_sendmsg(const char* format, ...) {
  va_list args;
  struct socket* sock;
  size_t size;

  va_start(args, format);
  sock = va_arg(args, struct socket*);
  size = va_arg(args, size_t);
  va_end(args);
  socket_event(2, sock, (uint32_t)size);
}

static void probe_net_socket_recvmsg(const char* format, ...) {
  va_list args;
  struct socket* sock;
  size_t size;

  va_start(args, format);
  sock = va_arg(args, struct socket*);
  size = va_arg(args, size_t);
  va_end(args);
  socket_event(3, sock, (uint32_t)size);
}

/* Socket multiplexer calls (call number and first argument). No marker of
 * the kernel serves it yet; it is removed on unload like the others. */
static void probe_net_socket_call(const char* format, ...) {
  va_list args;
  int call;
  unsigned long a0;

  va_start(args, format);
  call = va_arg(args, int);
  a0 = va_arg(args, unsigned long);
  va_end(args);
  probe_trace_two(ltt_facility_socket_5E76ED18, 0, (uint32_t)call, (uint32_t)a0);
}

static void packet_event(unsigned char event_id, const struct sk_buff* skb) {
  struct probe_packet_payload payload;
  probe_put32(payload.buffer, probe_pointer(skb));
  probe_put16(payload.protocol, skb != NULL ? (uint16_t)skb->protocol : 0);
  probe_trace_bytes(ltt_facility_network_51F19296, event_id, &payload, sizeof payload);
}

static void probe_net_dev_receive(const char* format, ...) {
  va_list args;
  struct sk_buff* skb;

  va_start(args, format);
  skb = va_arg(args, struct sk_buff*);
  va_end(args);
  packet_event(0, skb);
}

static void probe_net_dev_xmit(const char* format, ...) {
  va_list args;
  struct sk_buff* skb;

  va_start(args, format);
  skb = va_arg(args, struct sk_buff*);
  va_end(args);
  packet_event(1, skb);
}

/* The label with its zero, padded to a multiple of 4 (the padding is not
 * written), then for an added address the address. A label that fills its
 * whole field (no zero inside) gets a zero of its own. */
static void interface_event(unsigned char event_id, const struct in_ifaddr* ifa, int with_address) {
  char label[IFNAMSIZ + 1];
  unsigned char address[4];
  struct probe_piece pieces[2];
  size_t length = 0;
  size_t label_size;

  if (ifa != NULL) {
    length = strnlen(ifa->ifa_label, IFNAMSIZ);
    memcpy(label, ifa->ifa_label, length);
  }
  label[length] = '\0';
  label_size = PROBE_LABEL_ROOM(length);
  probe_put32(address, ifa != NULL ? (uint32_t)ifa->ifa_address : 0);

  pieces[0].offset = 0;
  pieces[0].bytes = label;
  pieces[0].length = length + 1;
  pieces[1].offset = label_size;
  pieces[1].bytes = address;
  pieces[1].length = sizeof address;
  probe_trace(ltt_facility_network_ip_interface_7A3120EF, event_id, LTT_CHANNEL_NETWORK,
              label_size + (with_address ? sizeof address : 0), pieces, with_address ? 2 : 1);
}

static void probe_net_insert_ifa(const char* format, ...) {
  va_list args;
  struct in_ifaddr* ifa;

  va_start(args, format);
  ifa = va_arg(args, struct in_ifaddr*);
  va_end(args);
  interface_event(0, ifa, 1);
}

static void probe_net_del_ifa(const char* format, ...) {
  va_list args;
  struct in_ifaddr* ifa;

  va_start(args, format);
  ifa = va_arg(args, struct in_ifaddr*);
  va_end(args);
  interface_event(1, ifa, 0);
}

static const struct probe_marker net_markers[] = {
    {"net_socket_create", "struct socket %p %d", probe_net_socket_create},
    {"net_socket_sendmsg", "struct socket %p %zu", probe_net_socket_sendmsg},
    {"net_socket_recvmsg", "struct socket %p %zu", probe_net_socket_recvmsg},
    {"net_dev_receive", "struct sk_buff %p", probe_net_dev_receive},
    {"net_dev_xmit", "struct sk_buff %p", probe_net_dev_xmit},
    {"net_insert_ifa", "struct in_ifaddr %p", probe_net_insert_ifa},
    {"net_del_ifa", "struct in_ifaddr %p", probe_net_del_ifa},
};

static marker_probe_func* const net_unconnected[] = {probe_net_socket_call};

static int __init probe_init(void) {
  return probe_connect_all(net_markers, PROBE_COUNT(net_markers), net_unconnected,
                           PROBE_COUNT(net_unconnected));
}

static void __exit probe_fini(void) {
  probe_disconnect_all(net_markers, PROBE_COUNT(net_markers), net_unconnected,
                       PROBE_COUNT(net_unconnected));
}

module_init(probe_init);
module_exit(probe_fini);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Net Probe");
