/*
 * Builds the text report for one RapidIO device from a byte copy of its configuration space, with
 * names looked up through the access library. fabric_print_device picks one of two forms. The
 * machine form (print_machine) prints one line per device, or one field per line when verbose. The
 * human form prints an identity line, and when verbose it adds capability, operation and
 * extended-feature lines through print_verbose_details. A hex dump of the first `show` bytes can
 * follow either form. Every helper reads big-endian words through fabric_config_word at fixed
 * offsets.
 */
#include "fabric_report.h"

#include <bitset>

namespace {

// Byte offsets of the configuration words the report reads.
constexpr unsigned kDeviceInfo = 0x04;
constexpr unsigned kAssemblyInfo = 0x0c;
constexpr unsigned kFeatures = 0x10;
// Bits 8 to 15 of this word hold the switch's port count.
constexpr unsigned kSwitchPortInfo = 0x14;
constexpr unsigned kSourceOps = 0x18;
constexpr unsigned kDestinationOps = 0x1c;

// kFeatureNames ends with id -1, which is the sentinel print_features stops at.
struct feature_name {
  int id;
  const char* name;
};

const feature_name kFeatureNames[] = {
    {1, "LP/LVDS EP"},   {2, "LP/LVDS EP Recovery"},   {3, "LP/LVDS EP Free"},
    {4, "LP/Serial EP"}, {5, "LP/Serial EP Recovery"}, {6, "LP/Serial EP Free"},
    {-1, nullptr},
};

// `bit` is a mask, not an index; has() takes an index instead.
struct bit_name {
  uint32_t bit;
  const char* name;
};

bool has(uint32_t word, int bit) { return (word >> bit) & 1; }

// Prints "NAME " for every set bit of the table.
template <size_t N>
void print_bits(FILE* out, uint32_t word, const bit_name (&names)[N]) {
  // Names print in table order, each followed by a space.
  for (const bit_name& b : names)
    if (word & b.bit) fprintf(out, "%s ", b.name);
}

// `buf` must hold 128 bytes. A caller that puts two names into one fprintf needs a separate buffer
// for each.
const char* lookup(rio_access* a, char* buf, int kind, rio_dev* d) {
  return rio_lookup_name(a, buf, 128, kind, d->vendor_id, d->device_id, d->asm_vendor_id,
                         d->asm_device_id);
}

void print_ident(FILE* out, rio_dev* d, const char* format) {
  fprintf(out, format, d->net, d->tag, d->destid);
}

void print_machine(FILE* out, rio_access* a, rio_dev* d, const unsigned char* config,
                   const fabric_settings& s) {
  char a1[128], a2[128];
  uint32_t device_rev = fabric_config_word(config, kDeviceInfo);
  // The upper 16 bits are the assembly revision; the lower 16 bits are the extended-feature
  // pointer used by print_verbose_details.
  uint32_t assembly_rev = fabric_config_word(config, kAssemblyInfo) >> 16;
  const int vendor = RIO_LOOKUP_VENDOR, device = RIO_LOOKUP_DEVICE;
  const int asm_vendor = RIO_LOOKUP_ASSEMBLY | vendor, asm_device = RIO_LOOKUP_ASSEMBLY | device;
  // In verbose machine form each field gets its own line, and the function returns before the
  // one-line form.
  if (s.verbose) {
    print_ident(out, d, "Ident:\t\t%02x:%c:%04x\n");
    fprintf(out, "Vendor:\t\t%s\n", lookup(a, a1, vendor, d));
    fprintf(out, "Device:\t\t%s\n", lookup(a, a1, device, d));
    fprintf(out, "Rev:\t\t%08x\n", device_rev);
    fprintf(out, "AVendor:\t%s\n", lookup(a, a1, asm_vendor, d));
    fprintf(out, "ADevice:\t%s\n", lookup(a, a1, asm_device, d));
    fprintf(out, "ARev:\t\t%04x\n", assembly_rev);
    return;
  }
  print_ident(out, d, "%02x:%c:%04x ");
  fprintf(out, "%s %s", lookup(a, a1, vendor, d), lookup(a, a2, device, d));
  fprintf(out, " %08x", device_rev);
  fprintf(out, " %s %s", lookup(a, a1, asm_vendor, d), lookup(a, a2, asm_device, d));
  fputc('\n', out);
}

void print_ops(FILE* out, const char* prefix, uint32_t ops) {
  // Each entry of kBits lines up with the label at the same position in the format string.
  static const uint32_t kBits[] = {0x8000, 0x4000, 0x2000, 0x1000, 0x800, 0x400,
                                   0x100,  0x80,   0x40,   0x20,   0x10,  0x4};
  char flag[12];
  for (int i = 0; i < 12; ++i) flag[i] = (ops & kBits[i]) ? '+' : '-';
  fprintf(out,
          "%sRead%c Write%c SWrite%c WriteRsp%c DataMsg%c Dbell%c ATstSwp%c AInc%c ADec%c "
          "ASet%c AClr%c PWrite%c\n",
          prefix, flag[0], flag[1], flag[2], flag[3], flag[4], flag[5], flag[6], flag[7], flag[8],
          flag[9], flag[10], flag[11]);
}

// A device's configuration space is outside input: its chain may loop or
// point past the copy, so each block is visited at most once and only
// within the copy.
void print_features(FILE* out, const unsigned char* config, unsigned pointer) {
  std::bitset<kFabricConfigCopy> visited;
  // A zero pointer ends the chain. The bound keeps the 4-byte header inside the copy, and
  // `visited` stops a loop. For example, a header of 0x01000002 at 0x100 prints "[LP/LVDS EP
  // Recovery]" and points back to 0x100, so the walk stops there.
  while (pointer != 0 && pointer + 4 <= kFabricConfigCopy && !visited[pointer]) {
    visited[pointer] = true;
    uint32_t header = fabric_config_word(config, pointer);
    fputs("\tFeatures: ", out);
    // The id is the low 16 bits. An unknown id still prints the "Features:" prefix but no name.
    int id = static_cast<int>(header & 0xffff);
    for (const feature_name* f = kFeatureNames; f->id != -1; ++f)
      if (f->id == id) fprintf(out, "[%s] ", f->name);
    pointer = header >> 16;
  }
}

void print_verbose_details(FILE* out, rio_access* a, rio_dev* d, const unsigned char* config,
                           const fabric_settings& s) {
  static const bit_name kTypes[] = {
      {1u << 31, "Bridge"}, {1u << 30, "Memory"}, {1u << 29, "Processor"}, {1u << 28, "Switch"}};
  static const bit_name kAddressing[] = {
      {1u << 2, "66 bits"}, {1u << 1, "50 bits"}, {1u << 0, "34 bits"}};
  static const bit_name kMessaging[] = {{1u << 23, "Mailbox0"},
                                        {1u << 22, "Mailbox1"},
                                        {1u << 21, "Mailbox2"},
                                        {1u << 20, "Mailbox3"},
                                        {1u << 19, "Doorbell"}};
  char name[128];
  uint32_t assembly = fabric_config_word(config, kAssemblyInfo);
  uint32_t features = fabric_config_word(config, kFeatures);
  fprintf(out, "\tAssembly: %s", lookup(a, name, RIO_LOOKUP_ASSEMBLY | 3, d));
  fprintf(out, " (rev %04x)\n", assembly >> 16);
  fputs("\tType: ", out);
  print_bits(out, features, kTypes);
  fputc('\n', out);
  // Bit 30 is the Memory mask in kTypes, so addressing is shown only for memory devices.
  if (has(features, 30)) {
    fputs("\tAddressing: ", out);
    print_bits(out, features, kAddressing);
    fputc('\n', out);
  }
  if (has(features, 28))
    fprintf(out, "\tSwitch Info: %d ports\n",
            static_cast<int>((fabric_config_word(config, kSwitchPortInfo) >> 8) & 0xff));
  // The mask covers bits 19 to 23, exactly the five kMessaging entries, so this line appears only
  // when at least one name will print.
  if (features & (0x1fu << 19)) {
    fputs("\tMessaging: ", out);
    print_bits(out, features, kMessaging);
    fputc('\n', out);
  }
  // The operation lines need -v given twice.
  if (s.verbose >= 2) {
    print_ops(out, "\tSrc Ops: ", fabric_config_word(config, kSourceOps));
    print_ops(out, "\tDst Ops: ", fabric_config_word(config, kDestinationOps));
  }
  print_features(out, config, assembly & 0xffff);
  fputc('\n', out);
}

// Prints rows of 16 bytes, each starting with its offset. Every size from fabric_show_size is a
// multiple of 16, so each row ends with a newline.
void print_hex_dump(FILE* out, const unsigned char* config, int show) {
  for (int i = 0; i < show; ++i) {
    if (i % 16 == 0) fprintf(out, "%02x:", i);
    fprintf(out, " %02x", config[i]);
    if (i % 16 == 15) fputc('\n', out);
  }
}

}  // namespace

// Any value below 2, including 0, gives 128.
int fabric_show_size(int hex) { return hex >= 3 ? 4096 : hex == 2 ? 1024 : 128; }

uint32_t fabric_config_word(const unsigned char* config, unsigned offset) {
  // For example, bytes 12 34 56 78 give 0x12345678.
  const unsigned char* p = config + offset;
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void fabric_print_device(FILE* out, rio_access* a, rio_dev* d, const unsigned char* config,
                         int show, const fabric_settings& s) {
  if (s.machine) {
    print_machine(out, a, d, config, s);
  } else {
    char name[128];
    print_ident(out, d, "%02x:%c:%04x | ");
    fputs(lookup(a, name, RIO_LOOKUP_VENDOR | RIO_LOOKUP_DEVICE, d), out);
    fprintf(out, " (rev %08x)\n", fabric_config_word(config, kDeviceInfo));
    if (s.verbose) print_verbose_details(out, a, d, config, s);
  }
  if (s.hex) print_hex_dump(out, config, show);
  // A blank line separates multi-line reports.
  if (s.verbose || s.hex) fputc('\n', out);
}
