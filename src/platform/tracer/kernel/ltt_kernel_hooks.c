/* Fires the markers where the running kernel does what they mark: socket
 * creation, sends and receives, packets leaving and arriving, interface
 * addresses added and removed, page faults (trap 14 on this processor),
 * the getppid system call, System V IPC objects made and pages allocated
 * and freed. A stock kernel has no markers, so kprobes on the functions
 * that do these things (and the address notifier) stand in for them.
 *
 * Only while armed: a test arms the hooks around what it makes the kernel
 * do, so that the firing log holds that and little else. */
#include <asm/syscall.h>
#include <asm/unistd.h>
#include <linux/atomic.h>
#include <linux/gfp.h>
#include <linux/inetdevice.h>
#include <linux/ipc.h>
#include <linux/kernel.h>
#include <linux/kprobes.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/net.h>
#include <linux/ptrace.h>
#include <linux/skbuff.h>
#include <linux/socket.h>
#include <linux/string.h>
#include <linux/uio.h>
#include <net/sock.h>

#include "ltt_standin.h"

/* The call numbers of the IPC multiplexer, which the ipc_call marker
 * reports. */
#define IPC_CALL_SEMGET 2
#define IPC_CALL_MSGGET 13
#define IPC_CALL_SHMGET 23

/* Trap number of a page fault on this processor. */
#define TRAP_PAGE_FAULT 14

/* Handlers read this without a lock and ltt_hooks_arm() sets it. While it is zero, every handler
   returns without firing a marker. */
static atomic_t armed = ATOMIC_INIT(0);

/* Stores 1 or 0. A handler that has already passed its armed check still fires after a disarm. */
void ltt_hooks_arm(bool on) { atomic_set(&armed, on); }

static bool hooks_armed(void) { return atomic_read(&armed) != 0; }

/* ---- sockets and packets ---- */

static void socket_facts(struct ltt_firing_facts* facts, const struct socket* sock, u64 value) {
  /* Zeroing first leaves fact[] at 0 when sock or its sk is NULL, as for a failed create, so a
     test sees zeros there rather than stack bytes. */
  memset(facts, 0, sizeof *facts);
  facts->arg[0] = (unsigned long)sock;
  facts->arg[1] = value;
  if (sock != NULL && sock->sk != NULL) {
    facts->fact[0] = sock->sk->sk_family;
    facts->fact[1] = sock->sk->sk_type;
    facts->fact[2] = sock->sk->sk_protocol;
  }
}

/* Per-call scratch kept in ri->data from the entry handler to the return handler of one
   __sock_create call. Its size is passed as data_size in the kretprobes table. */
struct sock_create_call {
  struct socket** result;
  int kern;
};

static int sock_create_entry(struct kretprobe_instance* ri, struct pt_regs* regs) {
  struct sock_create_call* call = (struct sock_create_call*)ri->data;
  /* The probed function's fifth and sixth arguments are read as the result slot and the kern flag.
     The slot is read back only after the call returns. */
  call->result = (struct socket**)regs_get_kernel_argument(regs, 4);
  call->kern = (int)regs_get_kernel_argument(regs, 5);
  /* A nonzero return from a kretprobe entry handler skips the return handler, so only creations
     made while armed with kern == 0 are reported. */
  return hooks_armed() && call->kern == 0 ? 0 : 1;
}

static int sock_create_return(struct kretprobe_instance* ri, struct pt_regs* regs) {
  const struct sock_create_call* call = (const struct sock_create_call*)ri->data;
  int retval = (int)regs_return_value(regs);
  /* The result slot is dereferenced only when the call returned 0. On failure sock stays NULL and
     the facts carry only the error. */
  struct socket* sock = retval == 0 && call->result != NULL ? *call->result : NULL;
  struct ltt_firing_facts facts;

  /* Sign extension keeps a negative error recognisable: a return of -97 becomes the 64-bit -97,
     not 4294967199. */
  socket_facts(&facts, sock, (u64)(s64)retval);
  LTT_FIRE(LTT_NET_SOCKET_CREATE, &facts, sock, retval);
  return 0;
}

static void socket_message(enum ltt_marker_id marker, struct pt_regs* regs) {
  struct socket* sock = (struct socket*)regs_get_kernel_argument(regs, 0);
  struct msghdr* msg = (struct msghdr*)regs_get_kernel_argument(regs, 1);
  /* msg_data_left() gives the bytes the message's iterator still has to move, read at entry before
     the transfer consumes any. */
  size_t size = msg_data_left(msg);
  struct ltt_firing_facts facts;

  socket_facts(&facts, sock, size);
  LTT_FIRE(marker, &facts, sock, size);
}

static int sock_sendmsg_entry(struct kprobe* p, struct pt_regs* regs) {
  if (hooks_armed()) socket_message(LTT_NET_SOCKET_SENDMSG, regs);
  return 0;
}

static int sock_recvmsg_entry(struct kprobe* p, struct pt_regs* regs) {
  if (hooks_armed()) socket_message(LTT_NET_SOCKET_RECVMSG, regs);
  return 0;
}

static void packet(enum ltt_marker_id marker, struct pt_regs* regs) {
  struct sk_buff* skb = (struct sk_buff*)regs_get_kernel_argument(regs, 0);
  /* The designated initializer zeroes the rest of arg[], fact[] and label, so only the protocol
     fact is set below. */
  struct ltt_firing_facts facts = {.arg = {(unsigned long)skb}};

  facts.fact[0] = skb->protocol;
  LTT_FIRE(marker, &facts, skb);
}

static int dev_xmit_entry(struct kprobe* p, struct pt_regs* regs) {
  if (hooks_armed()) packet(LTT_NET_DEV_XMIT, regs);
  return 0;
}

static int dev_receive_entry(struct kprobe* p, struct pt_regs* regs) {
  if (hooks_armed()) packet(LTT_NET_DEV_RECEIVE, regs);
  return 0;
}

/* ---- interface addresses ---- */

static int address_event(struct notifier_block* nb, unsigned long event, void* data) {
  /* The inetaddr notifier passes the in_ifaddr whose address was added or removed. */
  struct in_ifaddr* ifa = (struct in_ifaddr*)data;
  struct ltt_firing_facts facts = {.arg = {(unsigned long)ifa}};

  if (!hooks_armed()) return NOTIFY_DONE;
  facts.fact[0] = (u32)ifa->ifa_address;
  /* label and ifa_label are both IFNAMSIZ bytes, so the copy fills the label exactly. */
  memcpy(facts.label, ifa->ifa_label, IFNAMSIZ);
  /* Only NETDEV_UP and NETDEV_DOWN fire a marker and other events are ignored. NOTIFY_DONE is
     returned in every case, so the notifier chain goes on. */
  if (event == NETDEV_UP)
    LTT_FIRE(LTT_NET_INSERT_IFA, &facts, ifa);
  else if (event == NETDEV_DOWN)
    LTT_FIRE(LTT_NET_DEL_IFA, &facts, ifa);
  return NOTIFY_DONE;
}

static struct notifier_block address_notifier = {.notifier_call = address_event};

/* ---- page faults and a system call ---- */

static u64 program_counter(struct pt_regs* regs) {
  /* A NULL register set yields program counter 0, the same value ltt_fire_plain() records when it
     fires the entry markers without registers. */
  return regs != NULL ? (u64)instruction_pointer(regs) : 0;
}

static int fault_entry(struct kretprobe_instance* ri, struct pt_regs* regs) {
  /* The second to fourth arguments of handle_mm_fault are read as the faulting address, the fault
     flags and the user register set. */
  unsigned long address = regs_get_kernel_argument(regs, 1);
  unsigned int flags = (unsigned int)regs_get_kernel_argument(regs, 2);
  struct pt_regs* user_regs = (struct pt_regs*)regs_get_kernel_argument(regs, 3);
  /* write is 1 for a write fault and 0 otherwise, and is passed for the %ld of the fault entry
     format. */
  long write = (flags & FAULT_FLAG_WRITE) != 0;
  struct ltt_firing_facts trap = {.arg = {TRAP_PAGE_FAULT, program_counter(user_regs)}};
  struct ltt_firing_facts fault = {.arg = {address, (u64)write}};

  /* Returning 1 also skips fault_return, so an unarmed fault fires neither entry nor exit markers
     and the pairs stay balanced. */
  if (!hooks_armed()) return 1;
  /* Trap entry fires before fault entry, and fault_return fires the exits in reverse order, so the
     fault pair nests inside the trap pair. */
  LTT_FIRE(LTT_KERNEL_TRAP_ENTRY, &trap, TRAP_PAGE_FAULT, user_regs);
  LTT_FIRE(LTT_MM_HANDLE_FAULT_ENTRY, &fault, address, write);
  return 0;
}

static int fault_return(struct kretprobe_instance* ri, struct pt_regs* regs) {
  struct ltt_firing_facts none = {};
  LTT_FIRE(LTT_MM_HANDLE_FAULT_EXIT, &none);
  LTT_FIRE(LTT_KERNEL_TRAP_EXIT, &none);
  return 0;
}

/* The system call wrappers get the caller's register set. */
static int getppid_entry(struct kretprobe_instance* ri, struct pt_regs* regs) {
  struct pt_regs* user_regs = (struct pt_regs*)regs_get_kernel_argument(regs, 0);
  struct ltt_firing_facts facts = {.arg = {__NR_getppid, program_counter(user_regs)}};

  /* As with faults, returning 1 when unarmed skips getppid_return, so entry and exit are fired
     together or not at all. */
  if (!hooks_armed()) return 1;
  LTT_FIRE(LTT_KERNEL_SYSCALL_ENTRY, &facts, __NR_getppid, user_regs);
  return 0;
}

static int getppid_return(struct kretprobe_instance* ri, struct pt_regs* regs) {
  struct ltt_firing_facts none = {};
  LTT_FIRE(LTT_KERNEL_SYSCALL_EXIT, &none);
  return 0;
}

/* ---- System V IPC objects ---- */

struct ipc_get_call {
  /* Saved at entry from the user's arguments, because the return handler sees only the return
     value. */
  int flags;
};

/* msgget(key, flags), semget(key, count, flags), shmget(key, size, flags). */
static int ipc_get_entry(struct pt_regs* regs, struct kretprobe_instance* ri, unsigned int call,
                         int flags_argument) {
  /* The wrapper's one argument is the user register set. syscall_get_arguments() copies the system
     call's six arguments out of it. */
  struct pt_regs* user_regs = (struct pt_regs*)regs_get_kernel_argument(regs, 0);
  unsigned long arguments[6];
  struct ltt_firing_facts facts = {.arg = {call}};
  int key;

  if (!hooks_armed()) return 1;
  syscall_get_arguments(current, user_regs, arguments);
  /* key is the first argument of all three calls and is sign-extended into arg[1]. flags_argument
     indexes arguments[]: 1 for msgget(key, flags), and 2 for semget and shmget, whose flags come
     third. */
  key = (int)arguments[0];
  facts.arg[1] = (u64)(s64)key;
  ((struct ipc_get_call*)ri->data)->flags = (int)arguments[flags_argument];
  /* ipc_call fires at entry, before the object exists. The matching create marker, if any, follows
     from the return handler. */
  LTT_FIRE(LTT_IPC_CALL, &facts, call, key);
  return 0;
}

static void ipc_get_return(enum ltt_marker_id marker, struct kretprobe_instance* ri,
                           struct pt_regs* regs) {
  /* Each get call returns the new id or a negative error, so only a non-negative id fires the
     create marker. A failed call leaves just its ipc_call firing. */
  int id = (int)regs_return_value(regs);
  int flags = ((struct ipc_get_call*)ri->data)->flags;
  struct ltt_firing_facts facts = {.arg = {(u64)(s64)id, (u64)(s64)flags}};

  if (id >= 0) LTT_FIRE(marker, &facts, id, flags);
}

static int msgget_entry(struct kretprobe_instance* ri, struct pt_regs* regs) {
  return ipc_get_entry(regs, ri, IPC_CALL_MSGGET, 1);
}
static int semget_entry(struct kretprobe_instance* ri, struct pt_regs* regs) {
  return ipc_get_entry(regs, ri, IPC_CALL_SEMGET, 2);
}
static int shmget_entry(struct kretprobe_instance* ri, struct pt_regs* regs) {
  return ipc_get_entry(regs, ri, IPC_CALL_SHMGET, 2);
}
static int msgget_return(struct kretprobe_instance* ri, struct pt_regs* regs) {
  ipc_get_return(LTT_IPC_MSG_CREATE, ri, regs);
  return 0;
}
static int semget_return(struct kretprobe_instance* ri, struct pt_regs* regs) {
  ipc_get_return(LTT_IPC_SEM_CREATE, ri, regs);
  return 0;
}
static int shmget_return(struct kretprobe_instance* ri, struct pt_regs* regs) {
  ipc_get_return(LTT_IPC_SHM_CREATE, ri, regs);
  return 0;
}

/* ---- pages ---- */

struct page_alloc_call {
  /* The allocation order is saved at entry, because the return handler sees only the returned
     page. */
  unsigned int order;
};

static int page_alloc_entry(struct kretprobe_instance* ri, struct pt_regs* regs) {
  /* Returning 1 when unarmed skips page_alloc_return. Otherwise __alloc_pages's second argument is
     saved as the order. */
  if (!hooks_armed()) return 1;
  ((struct page_alloc_call*)ri->data)->order = (unsigned int)regs_get_kernel_argument(regs, 1);
  return 0;
}

static int page_alloc_return(struct kretprobe_instance* ri, struct pt_regs* regs) {
  unsigned int order = ((struct page_alloc_call*)ri->data)->order;
  struct page* page = (struct page*)regs_return_value(regs);
  struct ltt_firing_facts facts = {.arg = {order, (unsigned long)page}};

  /* A NULL page is a failed allocation and fires nothing. */
  if (page != NULL) LTT_FIRE(LTT_MM_PAGE_ALLOC, &facts, order, page);
  return 0;
}

static int page_free_entry(struct kprobe* p, struct pt_regs* regs) {
  /* __free_pages's first and second arguments are read as the page and its order. The marker fires
     at entry, before the function body runs. */
  struct page* page = (struct page*)regs_get_kernel_argument(regs, 0);
  unsigned int order = (unsigned int)regs_get_kernel_argument(regs, 1);
  struct ltt_firing_facts facts = {.arg = {order, (unsigned long)page}};

  if (hooks_armed()) LTT_FIRE(LTT_MM_PAGE_FREE, &facts, order, page);
  return 0;
}

/* ---- registration ---- */

static struct kprobe kprobes[] = {
    /* Every send passes here (sock_sendmsg() too, on a copy of the message). */
    {.symbol_name = "__sock_sendmsg", .pre_handler = sock_sendmsg_entry},
    {.symbol_name = "sock_recvmsg", .pre_handler = sock_recvmsg_entry},
    {.symbol_name = "dev_hard_start_xmit", .pre_handler = dev_xmit_entry},
    {.symbol_name = "__netif_receive_skb", .pre_handler = dev_receive_entry},
    {.symbol_name = "__free_pages", .pre_handler = page_free_entry},
};

/* data_size reserves per-call scratch at ri->data. maxactive 32 lets up to 32 calls of the
   function be tracked at once, and the return probe misses any further concurrent calls. */
#define RETPROBE(symbol, entry, ret, data)                                                    \
  {                                                                                           \
    .kp = {.symbol_name = symbol}, .entry_handler = entry, .handler = ret, .data_size = data, \
    .maxactive = 32                                                                           \
  }

static struct kretprobe kretprobes[] = {
    RETPROBE("__sock_create", sock_create_entry, sock_create_return,
             sizeof(struct sock_create_call)),
    RETPROBE("handle_mm_fault", fault_entry, fault_return, 0),
    RETPROBE("__x64_sys_getppid", getppid_entry, getppid_return, 0),
    RETPROBE("__x64_sys_msgget", msgget_entry, msgget_return, sizeof(struct ipc_get_call)),
    RETPROBE("__x64_sys_semget", semget_entry, semget_return, sizeof(struct ipc_get_call)),
    RETPROBE("__x64_sys_shmget", shmget_entry, shmget_return, sizeof(struct ipc_get_call)),
    RETPROBE("__alloc_pages", page_alloc_entry, page_alloc_return, sizeof(struct page_alloc_call)),
};

/* register_kprobes() and register_kretprobes() take arrays of pointers, so ltt_hooks_init() fills
   these from the tables. */
static struct kprobe* kprobe_list[ARRAY_SIZE(kprobes)];
static struct kretprobe* kretprobe_list[ARRAY_SIZE(kretprobes)];

int ltt_hooks_init(void) {
  size_t i;
  int result;

  for (i = 0; i < ARRAY_SIZE(kprobes); i++) kprobe_list[i] = &kprobes[i];
  for (i = 0; i < ARRAY_SIZE(kretprobes); i++) kretprobe_list[i] = &kretprobes[i];
  /* Placement goes kprobes, then kretprobes, then the notifier. Each failure unregisters what was
     placed before it, in reverse, and returns the error, so a failed init leaves nothing placed. */
  result = register_kprobes(kprobe_list, ARRAY_SIZE(kprobe_list));
  if (result != 0) {
    pr_err("ltt-standin: kprobes not placed (%d)\n", result);
    return result;
  }
  result = register_kretprobes(kretprobe_list, ARRAY_SIZE(kretprobe_list));
  if (result != 0) {
    pr_err("ltt-standin: kretprobes not placed (%d)\n", result);
    unregister_kprobes(kprobe_list, ARRAY_SIZE(kprobe_list));
    return result;
  }
  result = register_inetaddr_notifier(&address_notifier);
  if (result != 0) {
    unregister_kretprobes(kretprobe_list, ARRAY_SIZE(kretprobe_list));
    unregister_kprobes(kprobe_list, ARRAY_SIZE(kprobe_list));
  }
  return result;
}

void ltt_hooks_exit(void) {
  /* Disarming first makes handlers that still run during unregistration return without firing. */
  ltt_hooks_arm(false);
  unregister_inetaddr_notifier(&address_notifier);
  unregister_kretprobes(kretprobe_list, ARRAY_SIZE(kretprobe_list));
  unregister_kprobes(kprobe_list, ARRAY_SIZE(kprobe_list));
}
