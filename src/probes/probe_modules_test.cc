// The probe modules loaded into the kernel tracer stand-in: their markers are
// fired with arguments and the events read back from the stand-in's traces,
// byte by byte (header, payload, padding left alone).

#include "probe_modules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ltt_tracer_standin.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One row per probe module. It pairs the module's entry points and its exported strings with the
// description the tests expect and the names of every marker its init must connect. The marker
// lists drive the connected-marker count, the one-missing-marker loop and the check that
// MarkerCases has one row per marker.
struct Module {
  const char* name;
  int (*init)();
  void (*exit)();
  const char* description;
  const char* license;
  const char* expected_description;
  std::vector<std::string> markers;
};

// The table is a function-local static, built on the first call and kept for the whole run.
// Because of that, the Module pointers that LoadAll stores in loaded_ stay valid until TearDown
// calls each module's exit.
const std::vector<Module>& Modules() {
  static const std::vector<Module> modules = {
      {"net-trace-probe",
       net_trace_probe_module_init,
       net_trace_probe_module_exit,
       net_trace_probe_module_description,
       net_trace_probe_module_license,
       "Net Probe",
       {"net_socket_create", "net_socket_sendmsg", "net_socket_recvmsg", "net_dev_receive",
        "net_dev_xmit", "net_insert_ifa", "net_del_ifa"}},
      {"arm-trace-probe",
       arm_trace_probe_module_init,
       arm_trace_probe_module_exit,
       arm_trace_probe_module_description,
       arm_trace_probe_module_license,
       "ARM Probe",
       {"kernel_trap_entry", "kernel_trap_exit", "kernel_syscall_entry", "kernel_syscall_exit",
        "ipc_call", "mm_handle_fault_entry", "mm_handle_fault_exit"}},
      {"mm-trace-probe",
       mm_trace_probe_module_init,
       mm_trace_probe_module_exit,
       mm_trace_probe_module_description,
       mm_trace_probe_module_license,
       "MM Probe",
       {"mm_page_alloc", "mm_page_free", "mm_swap_in", "mm_swap_out", "mm_filemap_wait_start",
        "mm_filemap_wait_end"}},
      {"ipc-trace-probe",
       ipc_trace_probe_module_init,
       ipc_trace_probe_module_exit,
       ipc_trace_probe_module_description,
       ipc_trace_probe_module_license,
       "IPC Probe",
       {"ipc_msg_create", "ipc_sem_create", "ipc_shm_create"}},
  };
  return modules;
}

// Little-endian payload bytes.
struct Le {
  Bytes bytes;
  // Appends the value low byte first, as probe_put32 stores it. For example, 0x0101A8C0 becomes C0
  // A8 01 01. It returns *this so that calls chain, as in Le().U32(a).U32(b).bytes.
  Le& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Le& U16(uint16_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  Le& Raw(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
};

// Keeps the low 32 bits of the address, the same truncation probe_pointer applies. On a 64-bit
// host the pointer 0x7F0012345678 becomes 0x12345678, which is the value the mm_page_alloc case
// expects.
uint32_t Low32(const void* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Reads eight little-endian bytes, starting from the highest address and shifting each byte in.
// This undoes probe_put64, so bytes 01 00 00 00 00 00 00 00 give 1.
uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// One event as a probe wrote it into a stand-in channel.
struct Event {
  ltt_standin_record record;
  uint64_t time;
  uint8_t facility;
  uint8_t event_id;
  // The header's two-byte size field, which probe_write_trace caps at PROBE_MAX_SIZE_FIELD.
  uint16_t size_field;
  Bytes payload;  // record.data_size bytes
};

// Finds each record's header and payload with the same arithmetic probe_write_trace uses: the
// header is at offset plus the padding before it, and the payload follows the header and the
// padding after it. The header is decoded by the probe_event_header layout: time at byte 0,
// facility at 8, event id at 9, and the little-endian size at 10 and 11.
std::vector<Event> Events(const ltt_trace* trace, ltt_channel_index channel) {
  const ltt_standin_record* records = nullptr;
  const size_t count = ltt_standin_channel_records(trace, channel, &records);
  size_t capacity = 0;
  const uint8_t* memory = ltt_standin_channel_memory(trace, channel, &capacity);
  std::vector<Event> events;
  for (size_t i = 0; i < count; ++i) {
    const ltt_standin_record& r = records[i];
    const uint8_t* header = memory + r.offset + r.before_header_pad;
    const uint8_t* payload = header + r.header_size + r.after_header_pad;
    events.push_back({r, Load64(header), header[8], header[9],
                      static_cast<uint16_t>(header[10] | header[11] << 8),
                      Bytes(payload, payload + r.data_size)});
  }
  return events;
}

// Counts events in both channels, so a trace that received nothing in either channel gives 0.
size_t EventCount(const ltt_trace* trace) {
  return Events(trace, LTT_CHANNEL_CPU).size() + Events(trace, LTT_CHANNEL_NETWORK).size();
}

// The facility id variables, given bits above the low byte so that the
// tests see that only the low byte is written.
struct Facilities {
  // The facility id variable, and the value the fixture stores in it while a test runs.
  unsigned int* variable;
  unsigned int value;
};
// Each constant is the low byte a probe should copy into the header's facility byte. Every test
// compares header bytes against these constants.
constexpr uint8_t kKernel = 0x21, kKernelArch = 0x22, kMemory = 0x23, kIpc = 0x24, kSocket = 0x25,
                  kNetwork = 0x26, kInterface = 0x27;
// Only the low byte of each value is one of the ids above; the bits above it are set as well.
// SetUp and TearDown walk this array in the same order, so saved_[i] belongs to kFacilities[i].
const Facilities kFacilities[] = {
    {&ltt_facility_kernel_25D21CBD, 0xABCD0000u | kKernel},
    {&ltt_facility_kernel_arch_93C7DAA1, 0xABCD0000u | kKernelArch},
    {&ltt_facility_memory_7F007B54, 0xABCD0000u | kMemory},
    {&ltt_facility_ipc_14120A9A, 0xABCD0000u | kIpc},
    {&ltt_facility_socket_5E76ED18, 0xABCD0000u | kSocket},
    {&ltt_facility_network_51F19296, 0xABCD0000u | kNetwork},
    {&ltt_facility_network_ip_interface_7A3120EF, 0xABCD0000u | kInterface},
};

class ProbeModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ltt_standin_reset();
    for (const auto& f : kFacilities) {
      saved_.push_back(*f.variable);
      *f.variable = f.value;
    }
  }

  void TearDown() override {
    for (const Module* m : loaded_) m->exit();
    ltt_standin_reset();
    for (size_t i = 0; i < saved_.size(); ++i) *kFacilities[i].variable = saved_[i];
  }

  // ASSERT_EQ in a void helper returns only from the helper. Modules loaded before a failing one
  // stay in loaded_ and are exited in TearDown.
  void LoadAll() {
    for (const Module& m : Modules()) {
      ASSERT_EQ(m.init(), 0) << m.name;
      loaded_.push_back(&m);
    }
  }

  void UnloadAll() {
    for (const Module* m : loaded_) m->exit();
    loaded_.clear();
  }

  // A new trace, active unless told otherwise.
  static ltt_trace* NewTrace(const char* name, bool active = true,
                             size_t capacity = LTT_STANDIN_DEFAULT_CAPACITY) {
    EXPECT_EQ(ltt_standin_trace_create(name, "memory", capacity), 0);
    if (active) {
      EXPECT_EQ(ltt_standin_trace_start(name), 0);
    }
    return ltt_standin_trace_find(name);
  }

  std::vector<const Module*> loaded_;
  std::vector<unsigned int> saved_;
};

// The objects the markers pass.
struct KernelObjects {
  // Brace order is family, type, protocol. socket_head expects these as the words 10, 2 and 17
  // after the socket pointer.
  struct sock sk = {10, 2, 17};  // family, type, protocol
  struct socket so = {&sk};
  // The protocol field is expected in the payload exactly as stored, as U16(0x0008), which gives
  // bytes 08 00.
  struct sk_buff skb = {0x0008};  // protocol field as the packet carries it
  // The address 0x0101A8C0 and the label "eth0" feed both interface cases. The insert payload ends
  // with C0 A8 01 01.
  struct in_ifaddr ifa = {0x0101A8C0u, "eth0"};
  struct pt_regs regs = {};
  // Both trap entry and syscall entry are expected to carry this program counter as their second
  // value.
  KernelObjects() { regs.ARM_pc = 0xC0DE1234u; }
};

// A table row for one marker. writes is false for a marker whose probe writes no event. The
// payload is built from the same KernelObjects that was fired, because the expected bytes include
// that object's addresses.
struct Case {
  const char* marker;
  std::function<void(KernelObjects&)> fire;
  bool writes;
  ltt_channel_index channel;
  uint8_t facility;
  uint8_t event_id;
  std::function<Bytes(KernelObjects&)> payload;
};

std::vector<Case> MarkerCases() {
  constexpr uint8_t kFill = LTT_STANDIN_FILL;
  // The first 16 bytes of every socket event: the socket's low 32 address bits, then family, type
  // and protocol.
  const auto socket_head = [](KernelObjects& k) {
    return Le().U32(Low32(&k.so)).U32(10).U32(2).U32(17);
  };
  return {
      {"net_socket_create",
       [](KernelObjects& k) { LTT_STANDIN_MARK("net_socket_create", &k.so, -5); }, true,
       LTT_CHANNEL_CPU, kSocket, 1,
       [=](KernelObjects& k) { return socket_head(k).U32(static_cast<uint32_t>(-5)).bytes; }},
      {"net_socket_sendmsg",
       [](KernelObjects& k) { LTT_STANDIN_MARK("net_socket_sendmsg", &k.so, size_t{1500}); }, true,
       LTT_CHANNEL_CPU, kSocket, 2,
       [=](KernelObjects& k) { return socket_head(k).U32(1500).bytes; }},
      {"net_socket_recvmsg",
       [](KernelObjects& k) { LTT_STANDIN_MARK("net_socket_recvmsg", &k.so, size_t{70000}); }, true,
       LTT_CHANNEL_CPU, kSocket, 3,
       [=](KernelObjects& k) { return socket_head(k).U32(70000).bytes; }},
      {"net_dev_receive", [](KernelObjects& k) { LTT_STANDIN_MARK("net_dev_receive", &k.skb); },
       true, LTT_CHANNEL_CPU, kNetwork, 0,
       [](KernelObjects& k) { return Le().U32(Low32(&k.skb)).U16(0x0008).bytes; }},
      {"net_dev_xmit", [](KernelObjects& k) { LTT_STANDIN_MARK("net_dev_xmit", &k.skb); }, true,
       LTT_CHANNEL_CPU, kNetwork, 1,
       [](KernelObjects& k) { return Le().U32(Low32(&k.skb)).U16(0x0008).bytes; }},
      {"net_insert_ifa", [](KernelObjects& k) { LTT_STANDIN_MARK("net_insert_ifa", &k.ifa); }, true,
       LTT_CHANNEL_NETWORK, kInterface, 0,
       [=](KernelObjects&) {
         // "eth0" has 4 characters, so PROBE_LABEL_ROOM(4) is (4+1+3)&~3 = 8. The payload is the
         // label, a zero at byte 4, three untouched fill bytes at 5 to 7, and then the address.
         return Le().Raw({'e', 't', 'h', '0', 0, kFill, kFill, kFill}).U32(0x0101A8C0u).bytes;
       }},
      {"net_del_ifa", [](KernelObjects& k) { LTT_STANDIN_MARK("net_del_ifa", &k.ifa); }, true,
       LTT_CHANNEL_NETWORK, kInterface, 1,
       [=](KernelObjects&) { return Bytes{'e', 't', 'h', '0', 0, kFill, kFill, kFill}; }},
      {"kernel_trap_entry",
       [](KernelObjects& k) { LTT_STANDIN_MARK("kernel_trap_entry", 14, &k.regs); }, true,
       LTT_CHANNEL_CPU, kKernel, 0,
       [](KernelObjects&) { return Le().U32(14).U32(0xC0DE1234u).bytes; }},
      {"kernel_trap_exit", [](KernelObjects&) { LTT_STANDIN_MARK0("kernel_trap_exit"); }, true,
       LTT_CHANNEL_CPU, kKernel, 1, [](KernelObjects&) { return Bytes{}; }},
      {"kernel_syscall_entry",
       [](KernelObjects& k) { LTT_STANDIN_MARK("kernel_syscall_entry", 4, &k.regs); }, true,
       LTT_CHANNEL_CPU, kKernelArch, 0,
       [](KernelObjects&) { return Le().U32(4).U32(0xC0DE1234u).bytes; }},
      {"kernel_syscall_exit", [](KernelObjects&) { LTT_STANDIN_MARK0("kernel_syscall_exit"); },
       true, LTT_CHANNEL_CPU, kKernelArch, 1, [](KernelObjects&) { return Bytes{}; }},
      {"ipc_call", [](KernelObjects&) { LTT_STANDIN_MARK("ipc_call", 7u, -3); }, true,
       LTT_CHANNEL_CPU, kIpc, 0,
       [](KernelObjects&) { return Le().U32(7).U32(static_cast<uint32_t>(-3)).bytes; }},
      {"mm_handle_fault_entry",
       [](KernelObjects&) { LTT_STANDIN_MARK("mm_handle_fault_entry", 0xBEEF000ul, 1l); }, true,
       LTT_CHANNEL_CPU, kMemory, 6,
       [](KernelObjects&) { return Le().U32(0xBEEF000u).U32(1).bytes; }},
      {"mm_handle_fault_exit", [](KernelObjects&) { LTT_STANDIN_MARK0("mm_handle_fault_exit"); },
       false, LTT_CHANNEL_CPU, 0, 0, [](KernelObjects&) { return Bytes{}; }},
      {"mm_page_alloc",
       [](KernelObjects&) {
         // Only the low 32 bits of the page pointer reach the payload, so 0x7F0012345678 is
         // expected as 0x12345678.
         LTT_STANDIN_MARK("mm_page_alloc", 3u, reinterpret_cast<void*>(0x7F0012345678));
       },
       true, LTT_CHANNEL_CPU, kMemory, 0,
       [](KernelObjects&) { return Le().U32(3).U32(0x12345678u).bytes; }},
      {"mm_page_free",
       [](KernelObjects&) {
         LTT_STANDIN_MARK("mm_page_free", 1u, reinterpret_cast<void*>(0x9000));
       },
       true, LTT_CHANNEL_CPU, kMemory, 1,
       [](KernelObjects&) { return Le().U32(1).U32(0x9000).bytes; }},
      {"mm_swap_in", [](KernelObjects&) { LTT_STANDIN_MARK("mm_swap_in", 0xABCDEFul); }, true,
       LTT_CHANNEL_CPU, kMemory, 2, [](KernelObjects&) { return Le().U32(0xABCDEF).bytes; }},
      {"mm_swap_out",
       [](KernelObjects&) { LTT_STANDIN_MARK("mm_swap_out", reinterpret_cast<void*>(0x2000)); },
       true, LTT_CHANNEL_CPU, kMemory, 3, [](KernelObjects&) { return Le().U32(0x2000).bytes; }},
      {"mm_filemap_wait_start",
       [](KernelObjects&) {
         LTT_STANDIN_MARK("mm_filemap_wait_start", reinterpret_cast<void*>(0x3000));
       },
       true, LTT_CHANNEL_CPU, kMemory, 4, [](KernelObjects&) { return Le().U32(0x3000).bytes; }},
      {"mm_filemap_wait_end",
       [](KernelObjects&) {
         LTT_STANDIN_MARK("mm_filemap_wait_end", reinterpret_cast<void*>(0x4000));
       },
       true, LTT_CHANNEL_CPU, kMemory, 5, [](KernelObjects&) { return Le().U32(0x4000).bytes; }},
      {"ipc_msg_create", [](KernelObjects&) { LTT_STANDIN_MARK("ipc_msg_create", 11, -1); }, true,
       LTT_CHANNEL_CPU, kIpc, 1,
       [](KernelObjects&) { return Le().U32(11).U32(0xFFFFFFFFu).bytes; }},
      {"ipc_sem_create", [](KernelObjects&) { LTT_STANDIN_MARK("ipc_sem_create", 12, 3); }, true,
       LTT_CHANNEL_CPU, kIpc, 2, [](KernelObjects&) { return Le().U32(12).U32(3).bytes; }},
      {"ipc_shm_create", [](KernelObjects&) { LTT_STANDIN_MARK("ipc_shm_create", 13, 4096); }, true,
       LTT_CHANNEL_CPU, kIpc, 3, [](KernelObjects&) { return Le().U32(13).U32(4096).bytes; }},
  };
}

// Each module's exit runs before the next module's init, so the connected count is compared
// against that module's own marker list and does not accumulate across modules.
TEST_F(ProbeModulesTest, LoadConnectsEveryMarkerAndUnloadDisconnectsThem) {
  for (const Module& m : Modules()) {
    SCOPED_TRACE(m.name);
    EXPECT_STREQ(m.description, m.expected_description);
    EXPECT_STREQ(m.license, "GPL");
    ASSERT_EQ(m.init(), 0);
    EXPECT_EQ(ltt_standin_markers_connected(), static_cast<int>(m.markers.size()));
    for (const auto& marker : m.markers) {
      EXPECT_NE(ltt_standin_marker_probe(marker.c_str()), nullptr) << marker;
    }
    m.exit();
    EXPECT_EQ(ltt_standin_markers_connected(), 0);
  }
}

// Loads every module, then fires each marker alone into a fresh trace. It checks that the event
// lands in the expected channel and only there, with the right header and payload.
TEST_F(ProbeModulesTest, EveryMarkerWritesItsEvent) {
  LoadAll();
  const auto cases = MarkerCases();
  size_t markers = 0;
  for (const Module& m : Modules()) markers += m.markers.size();
  // A marker added to a module's table but not to MarkerCases would make the sizes differ.
  ASSERT_EQ(cases.size(), markers);  // every marker of every table has a row

  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    // Destroying the trace before creating it again gives every case an empty trace. The result is
    // not checked, because on the first pass no trace "t" exists.
    ltt_standin_trace_destroy("t");
    ltt_trace* trace = NewTrace("t");
    KernelObjects k;
    c.fire(k);
    const ltt_channel_index other =
        c.channel == LTT_CHANNEL_CPU ? LTT_CHANNEL_NETWORK : LTT_CHANNEL_CPU;
    EXPECT_TRUE(Events(trace, other).empty());
    const auto events = Events(trace, c.channel);
    if (!c.writes) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const Event& e = events[0];
    const Bytes payload = c.payload(k);
    EXPECT_EQ(e.facility, c.facility);
    EXPECT_EQ(e.event_id, c.event_id);
    EXPECT_EQ(e.record.data_size, payload.size());
    EXPECT_EQ(e.size_field, payload.size());
    EXPECT_EQ(e.payload, payload);
    EXPECT_EQ(e.time, e.record.timestamp);
    EXPECT_TRUE(e.record.committed);
    // probe_trace raises ltt_nesting and disables preemption around the write, so the reservation
    // sees level 1 for both. After the loop both counters are back at 0.
    EXPECT_EQ(e.record.nesting, 1u);
    EXPECT_EQ(e.record.preempt_count, 1);
  }
  EXPECT_EQ(ltt_nesting[0], 0u);
  EXPECT_EQ(kernel_standin_preempt_count, 0);
}

// Checks, for each label length, the padded label size and that the padding bytes after the zero
// are never written. For example, "" gives (0+4)&~3 = 4, "eth0:12" gives (7+4)&~3 = 8, 15
// characters give 16, and 16 characters give 20.
TEST_F(ProbeModulesTest, InterfaceLabelIsPaddedToFourBytesWithPaddingLeftAlone) {
  LoadAll();
  ltt_trace* trace = NewTrace("t");
  struct Label {
    std::string text;
    size_t padded;  // label, zero and padding
  };
  const Label labels[] = {{"", 4},
                          {"a", 4},
                          {"abc", 4},
                          {"eth0", 8},
                          {"eth0:12", 8},
                          {"wlan0:backup", 16},
                          {"abcdefghijklmno", 16},    // 15, the longest that ends in a zero
                          {"abcdefghijklmnop", 20}};  // all 16 bytes used: no zero inside
  for (const auto& label : labels) {
    SCOPED_TRACE("label \"" + label.text + "\"");
    // The label array starts zeroed and the text is copied over it without its terminator. Shorter
    // labels are therefore followed by zeros, while a 16-character label fills the array
    // completely.
    struct in_ifaddr ifa = {0x04030201u, {}};
    std::memcpy(ifa.ifa_label, label.text.data(), label.text.size());
    // Events pile up in one trace across labels, so the count before firing marks where this
    // label's two events start.
    const size_t before = Events(trace, LTT_CHANNEL_NETWORK).size();
    LTT_STANDIN_MARK("net_insert_ifa", &ifa);
    LTT_STANDIN_MARK("net_del_ifa", &ifa);
    const auto events = Events(trace, LTT_CHANNEL_NETWORK);
    ASSERT_EQ(events.size(), before + 2);
    for (int i = 0; i < 2; ++i) {
      const Event& e = events[before + i];
      const bool insert = i == 0;
      // The insert event is the padded label followed by the 4-byte address. The delete event
      // carries the padded label only.
      const size_t size = label.padded + (insert ? 4 : 0);
      EXPECT_EQ(e.event_id, insert ? 0 : 1);
      EXPECT_EQ(e.facility, kInterface);
      EXPECT_EQ(e.size_field, size);
      ASSERT_EQ(e.payload.size(), size);
      EXPECT_EQ(std::string(e.payload.begin(), e.payload.begin() + label.text.size()), label.text);
      EXPECT_EQ(e.payload[label.text.size()], 0);
      for (size_t at = label.text.size() + 1; at < label.padded; ++at) {
        EXPECT_EQ(e.payload[at], LTT_STANDIN_FILL) << "padding byte " << at << " was written";
      }
      if (insert) {
        EXPECT_EQ(Bytes(e.payload.begin() + label.padded, e.payload.end()), (Bytes{1, 2, 3, 4}));
      }
    }
  }
}

// One firing reaches both active traces and skips the stopped one. The stopped trace is never
// reserved in, so exactly two reservations are counted.
TEST_F(ProbeModulesTest, EveryActiveTraceGetsTheEventAndInactiveOnesNone) {
  LoadAll();
  ltt_trace* first = NewTrace("first");
  ltt_trace* stopped = NewTrace("stopped", false);
  ltt_trace* second = NewTrace("second");
  LTT_STANDIN_MARK("ipc_sem_create", 21, 22);
  EXPECT_EQ(EventCount(stopped), 0u);
  const auto a = Events(first, LTT_CHANNEL_CPU);
  const auto b = Events(second, LTT_CHANNEL_CPU);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  for (const Event* e : {&a[0], &b[0]}) {
    EXPECT_EQ(e->facility, kIpc);
    EXPECT_EQ(e->event_id, 2);
    EXPECT_EQ(e->payload, Le().U32(21).U32(22).bytes);
    EXPECT_EQ(e->time, e->record.timestamp);
  }
  EXPECT_EQ(ltt_standin_reservations(), 2u);
}

// With no active trace, probe_trace returns before disabling preemption. Nothing is reserved, and
// the nesting and preemption counters stay at 0.
TEST_F(ProbeModulesTest, NoActiveTraceTouchesNoTrace) {
  LoadAll();
  ltt_trace* idle = NewTrace("idle", false);
  for (const auto& c : MarkerCases()) {
    KernelObjects k;
    c.fire(k);
  }
  EXPECT_EQ(ltt_standin_reservations(), 0u);
  EXPECT_EQ(EventCount(idle), 0u);
  EXPECT_EQ(ltt_nesting[0], 0u);
  EXPECT_EQ(kernel_standin_preempt_count, 0);
}

// The 8-byte trace cannot hold the 12-byte header, so its reservation fails. probe_write_trace
// returns without a commit, and the loop goes on to the roomy trace. Both attempts count as
// reservations, giving 2.
TEST_F(ProbeModulesTest, ATraceWithoutRoomIsSkippedAndTheNextStillWritten) {
  LoadAll();
  ltt_trace* full = NewTrace("full", true, 8);  // less than a header
  ltt_trace* roomy = NewTrace("roomy");
  LTT_STANDIN_MARK("mm_swap_in", 0x55ul);
  EXPECT_EQ(EventCount(full), 0u);
  const auto events = Events(roomy, LTT_CHANNEL_CPU);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, Le().U32(0x55).bytes);
  EXPECT_EQ(ltt_standin_reservations(), 2u);
  EXPECT_EQ(ltt_nesting[0], 0u);
  EXPECT_EQ(kernel_standin_preempt_count, 0);
}

TEST_F(ProbeModulesTest, PayloadGoesBehindThePaddingAfterTheHeader) {
  LoadAll();
  ltt_trace* trace = NewTrace("t");
  // Four bytes of padding now sit between the header and the payload. The probe must add the
  // after-padding that reserve reports, or the payload would overlap the padding.
  ltt_standin_channel_set_after_header_pad(trace, LTT_CHANNEL_CPU, 4);
  LTT_STANDIN_MARK("ipc_shm_create", 8, 9);
  const auto events = Events(trace, LTT_CHANNEL_CPU);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, Le().U32(8).U32(9).bytes);
  size_t capacity = 0;
  const uint8_t* memory = ltt_standin_channel_memory(trace, LTT_CHANNEL_CPU, &capacity);
  // The padding starts right after the 12-byte header, at the record's offset plus the padding
  // before the header. All 4 padding bytes must still hold the fill value.
  const size_t pad_at = events[0].record.offset + events[0].record.before_header_pad + 12;
  EXPECT_EQ(Bytes(memory + pad_at, memory + pad_at + 4), Bytes(4, LTT_STANDIN_FILL));
}

// A null register set must not be read. The program counter word is expected to be 0 for both trap
// entry and syscall entry.
TEST_F(ProbeModulesTest, NullRegisterSetGivesProgramCounterZero) {
  LoadAll();
  ltt_trace* trace = NewTrace("t");
  struct pt_regs* none = nullptr;
  LTT_STANDIN_MARK("kernel_trap_entry", 6, none);
  LTT_STANDIN_MARK("kernel_syscall_entry", 120, none);
  const auto events = Events(trace, LTT_CHANNEL_CPU);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].facility, kKernel);
  EXPECT_EQ(events[0].payload, Le().U32(6).U32(0).bytes);
  EXPECT_EQ(events[1].facility, kKernelArch);
  EXPECT_EQ(events[1].payload, Le().U32(120).U32(0).bytes);
}

TEST_F(ProbeModulesTest, AMissingMarkerFailsTheLoadWithNoProbeLeft) {
  for (const Module& m : Modules()) {
    for (const auto& marker : m.markers) {
      SCOPED_TRACE(std::string(m.name) + " without " + marker);
      ltt_standin_reset();
      ASSERT_EQ(ltt_standin_marker_delete(marker.c_str()), 0);
      EXPECT_EQ(m.init(), -1);
      EXPECT_EQ(ltt_standin_markers_connected(), 0);
    }
  }
}

// mm_swap_out is registered again under the format "%lu", which the memory module's init refuses.
// The load fails as a whole and leaves no probe connected.
TEST_F(ProbeModulesTest, AMarkerOfAnotherFormatFailsTheLoad) {
  ASSERT_EQ(ltt_standin_marker_delete("mm_swap_out"), 0);
  ASSERT_EQ(ltt_standin_marker_add("mm_swap_out", "%lu"), 0);
  EXPECT_EQ(mm_trace_probe_module_init(), -1);
  EXPECT_EQ(ltt_standin_markers_connected(), 0);
}

// After UnloadAll every probe is disconnected and loaded_ is empty. Firing every marker into an
// active trace then writes nothing, and TearDown exits no module a second time.
TEST_F(ProbeModulesTest, UnloadedModulesWriteNothing) {
  LoadAll();
  UnloadAll();
  ltt_trace* trace = NewTrace("t");
  for (const auto& c : MarkerCases()) {
    KernelObjects k;
    c.fire(k);
  }
  EXPECT_EQ(EventCount(trace), 0u);
}

}  // namespace
