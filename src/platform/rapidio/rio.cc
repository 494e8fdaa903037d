// RapidIO access library stand-in: the fabric comes from a configuration
// file, names from an ID database file (formats in the README).

#include "rio.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kdl_io.h"

namespace {

// One device as the configuration file gives it. Only the bytes up to the
// highest one the file sets are stored; the rest of the space reads as zero,
// so a file that declares large spaces costs no more than its text.
struct config_space {
  // net, tag and destid come from the "NET:TAG:DESTID" word; size stays 4096 until a "size" line
  // changes it.
  unsigned short net = 0;
  char tag = '?';
  unsigned short destid = 0;
  long size = 4096;
  // Indexed by offset; its length is one past the highest offset any data line set.
  std::vector<unsigned char> bytes;
};

}  // namespace

// Shared by every call on one rio_access: the parsed fabric, and the three name tables filled at
// most once from the ID database.
struct rio_private {
  bool initialised = false;
  std::vector<config_space> fabric;
  bool ids_loaded = false;
  // Keys are the vendor alone for vendors, and vendor in the high 16 bits over the device or
  // assembly ID in the low 16 for the other two tables.
  std::unordered_map<unsigned, std::string> vendors;     // vendor
  std::unordered_map<unsigned, std::string> devices;     // vendor << 16 | device
  std::unordered_map<unsigned, std::string> assemblies;  // vendor << 16 | assembly
};

// Each scanned device owns a copy of its config_space; cache points at a caller's buffer given
// through rio_setup_cache and is not freed here.
struct rio_dev_data {
  config_space space;
  const unsigned char* cache = nullptr;
  int cache_len = 0;
};

namespace {

// Ends the process with status 1, so the "return -1" after an error call is only reached when a
// caller installs a handler that returns.
void default_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("rio: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  exit(1);
}

void default_warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("rio: warning: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

void default_debug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

// A newline is not blank because for_each_line has already split the text at newlines.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the first blank-separated word of `*rest`.
std::string_view next_word(std::string_view* rest) {
  // Example: "  size 0x100" gives "size" and leaves " 0x100" in `*rest`; when only blanks remain
  // the word is empty, which ends the byte loop in parse_config_line.
  std::string_view s = trim(*rest);
  size_t end = 0;
  while (end < s.size() && !is_blank(s[end])) ++end;
  *rest = s.substr(end);
  return s.substr(0, end);
}

// Reads 1 to `max_digits` hexadecimal digits making up all of `s`.
bool parse_hex(std::string_view s, size_t max_digits, unsigned long* value) {
  // The digit limit bounds the value, for instance at most 0xffff for 4 digits, so the sum below
  // cannot overflow.
  if (s.empty() || s.size() > max_digits) return false;
  unsigned long v = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * 16 + static_cast<unsigned long>(digit);
  }
  *value = v;
  return true;
}

// A decimal or 0x-prefixed hexadecimal size.
bool parse_size(std::string_view s, long* value) {
  unsigned long v = 0;
  // Hex takes at most 7 digits and decimal at most 9, both within long; "0x" alone falls to the
  // decimal branch and fails on 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    if (!parse_hex(s.substr(2), 7, &v)) return false;
  } else {
    if (s.empty() || s.size() > 9) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned long>(c - '0');
    }
  }
  *value = static_cast<long>(v);
  return true;
}

// "NET:TAG:DESTID", the word that starts a device.
bool parse_ident(std::string_view word, config_space* dev) {
  // Example: "1:a:ff" has its first colon at 1 and another at 3, giving net 1, tag 'a', destid
  // 0xff. The tag is exactly one character and may not be a colon or blank.
  size_t first = word.find(':');
  if (first == std::string_view::npos || first + 2 >= word.size() || word[first + 2] != ':')
    return false;
  char tag = word[first + 1];
  unsigned long net, destid;
  if (tag == ':' || is_blank(tag) || !parse_hex(word.substr(0, first), 4, &net) ||
      !parse_hex(word.substr(first + 3), 4, &destid))
    return false;
  dev->net = static_cast<unsigned short>(net);
  dev->tag = tag;
  dev->destid = static_cast<unsigned short>(destid);
  return true;
}

// Parses one line of the configuration file into `fabric`. Returns nullptr
// or the reason the line is rejected.
const char* parse_config_line(std::string_view line, std::vector<config_space>* fabric) {
  std::string_view rest = line;
  std::string_view word = next_word(&rest);
  // Blank lines and lines whose first word starts with '#' are skipped.
  if (word.empty() || word[0] == '#') return nullptr;
  config_space candidate;
  // A device word opens a new device; later size and data lines apply to the last one opened.
  if (parse_ident(word, &candidate)) {
    fabric->push_back(std::move(candidate));
    return nullptr;
  }
  unsigned long offset;
  bool is_size = word == "size";
  // A data line starts with an offset of up to 6 hex digits followed by a colon.
  bool is_data = word.back() == ':' && parse_hex(word.substr(0, word.size() - 1), 6, &offset);
  if (!is_size && !is_data) return "unrecognised line";
  if (fabric->empty()) return "data before the first device";
  config_space& dev = fabric->back();
  if (is_size) {
    long size;
    if (!parse_size(next_word(&rest), &size) || size < 4 || size > RIO_MAX_CONFIG_SIZE ||
        !trim(rest).empty())
      return "bad size";
    // A size smaller than the data already stored for this device is refused.
    if (static_cast<long>(dev.bytes.size()) > size) return "data outside the configuration space";
    dev.size = size;
    return nullptr;
  }
  for (std::string_view byte = next_word(&rest); !byte.empty(); byte = next_word(&rest)) {
    unsigned long value;
    if (!parse_hex(byte, 2, &value)) return "bad byte value";
    // Each byte is checked against the size in force at that line. Example: "10: 01 02" stores
    // offsets 0x10 and 0x11 and grows the vector to 0x12 bytes, zero-filled below.
    if (static_cast<long>(offset) >= dev.size) return "data outside the configuration space";
    if (offset >= dev.bytes.size()) dev.bytes.resize(offset + 1, 0);
    dev.bytes[offset++] = static_cast<unsigned char>(value);
  }
  return nullptr;
}

// Calls `fn(line_number, line)` for every line; stops at the first false.
template <typename Fn>
bool for_each_line(std::string_view text, Fn fn) {
  int number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still passed on; a final newline adds no empty line. Line
    // numbers start at 1.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!fn(++number, line)) return false;
  }
  return true;
}

int load_config_file(rio_access* a, const char* path) {
  std::string text;
  if (!kdl_read_file(path, &text)) {
    a->error("Cannot open configuration file %s: %s", path, strerror(errno));
    return -1;
  }
  if (a->debugging > 0) a->debug("rio: configuration file %s, %zu bytes", path, text.size());
  std::vector<config_space> fabric;
  bool ok = for_each_line(text, [&](int number, std::string_view line) {
    const char* why = parse_config_line(line, &fabric);
    if (why == nullptr) return true;
    a->error("%s, line %d: %s", path, number, why);
    return false;
  });
  if (!ok) return -1;
  // The fabric is replaced only when every line parsed, so a rejected file leaves the earlier
  // fabric in place.
  a->priv->fabric = std::move(fabric);
  a->priv->initialised = true;
  return 0;
}

// Parses one line of the ID database. Returns false on a malformed line.
bool parse_id_line(std::string_view line, rio_private* p) {
  std::string_view rest = line;
  std::string_view kind = next_word(&rest);
  if (kind.empty() || kind[0] == '#') return true;
  unsigned long vendor, id = 0;
  if (!parse_hex(next_word(&rest), 4, &vendor)) return false;
  std::unordered_map<unsigned, std::string>* table;
  if (kind == "vendor") {
    table = &p->vendors;
  } else if (kind == "device" || kind == "assembly") {
    if (!parse_hex(next_word(&rest), 4, &id)) return false;
    table = kind == "device" ? &p->devices : &p->assemblies;
  } else {
    return false;
  }
  std::string_view name = trim(rest);
  if (name.empty()) return false;
  // Example: device line "1234 0001" gives key 0x12340001; a later line with the same key replaces
  // the name.
  unsigned key =
      kind == "vendor" ? static_cast<unsigned>(vendor) : static_cast<unsigned>(vendor << 16 | id);
  (*table)[key] = std::string(name);
  return true;
}

void load_ids(rio_access* a) {
  rio_private* p = a->priv;
  // Set before reading, so a missing or broken database is tried only once.
  p->ids_loaded = true;
  const char* path = a->id_file_name != nullptr ? a->id_file_name : RIO_DEFAULT_ID_FILE;
  std::string text;
  if (!kdl_read_file(path, &text)) {
    // A machine without the database simply shows numbers.
    if (errno != ENOENT || strcmp(path, RIO_DEFAULT_ID_FILE) != 0)
      a->warning("Cannot open ID database %s: %s", path, strerror(errno));
    return;
  }
  // The result is ignored: entries read before a bad line stay in the tables.
  for_each_line(text, [&](int number, std::string_view line) {
    if (parse_id_line(line, p)) return true;
    a->error("%s, line %d: syntax error", path, number);
    return false;
  });
}

std::string find_name(const std::unordered_map<unsigned, std::string>& table, unsigned key,
                      const char* fallback, unsigned id) {
  auto it = table.find(key);
  if (it != table.end()) return it->second;
  char text[32];
  // The fallback pattern receives the ID, for instance "Device 00ab" when nothing matches.
  snprintf(text, sizeof text, fallback, id);
  return text;
}

std::string lookup_text(rio_access* a, int flags, unsigned vendor, unsigned device) {
  int kind = flags & (RIO_LOOKUP_VENDOR | RIO_LOOKUP_DEVICE);
  char number[16];
  if (a->numeric_ids) {
    if (kind == RIO_LOOKUP_VENDOR) snprintf(number, sizeof number, "%04x", vendor);
    if (kind == RIO_LOOKUP_DEVICE) snprintf(number, sizeof number, "%04x", device);
    if (kind == 3) snprintf(number, sizeof number, "%04x:%04x", vendor, device);
    // With neither the vendor nor the device flag set, the result is an empty string.
    return kind == 0 ? "" : number;
  }
  // With numeric_ids the database is never read.
  if (!a->priv->ids_loaded) load_ids(a);
  const rio_private* p = a->priv;
  bool assembly = (flags & RIO_LOOKUP_ASSEMBLY) != 0;
  std::string vendor_name = find_name(p->vendors, vendor, "Vendor %04x", vendor);
  std::string device_name = find_name(assembly ? p->assemblies : p->devices, vendor << 16 | device,
                                      assembly ? "Assembly %04x" : "Device %04x", device);
  if (kind == RIO_LOOKUP_VENDOR) return vendor_name;
  if (kind == RIO_LOOKUP_DEVICE) return device_name;
  if (kind == 3) return vendor_name + " " + device_name;
  return "";
}

unsigned word_at(const rio_dev_data* data, int pos) {
  unsigned char b[4] = {0, 0, 0, 0};
  // The cache is used only when the whole word lies inside it; otherwise bytes come from the
  // stored space, with missing ones read as zero.
  if (data->cache != nullptr && pos + 4 <= data->cache_len) {
    memcpy(b, data->cache + pos, 4);
  } else {
    for (int i = 0; i < 4; ++i) {
      size_t at = static_cast<size_t>(pos + i);
      if (at < data->space.bytes.size()) b[i] = data->space.bytes[at];
    }
  }
  // Bytes are joined most significant first: 12 34 56 78 give 0x12345678.
  return static_cast<unsigned>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
}

void free_devices(rio_access* a) {
  rio_dev* d = a->devices;
  while (d != nullptr) {
    rio_dev* next = d->next;
    // Each node's data is freed before the node itself.
    delete d->data;
    delete d;
    d = next;
  }
  a->devices = nullptr;
}

}  // namespace

extern "C" {

rio_access* rio_alloc(void) {
  // nothrow allocation, so a C caller gets null rather than an exception.
  rio_access* a = new (std::nothrow) rio_access();
  if (a == nullptr) return nullptr;
  a->priv = new (std::nothrow) rio_private();
  if (a->priv == nullptr) {
    delete a;
    return nullptr;
  }
  a->method = RIO_ACCESS_AUTO;
  a->id_file_name = RIO_DEFAULT_ID_FILE;
  a->error = default_error;
  a->warning = default_warning;
  a->debug = default_debug;
  return a;
}

int rio_init(rio_access* a) {
  try {
    // A file method needs a configuration file; AUTO without one fails at the next check.
    if (a->method == RIO_ACCESS_FILE && a->method_param == nullptr) {
      a->error("No configuration file given.");
      return -1;
    }
    if ((a->method != RIO_ACCESS_FILE && a->method != RIO_ACCESS_AUTO) ||
        a->method_param == nullptr) {
      a->error("Cannot find any working access method.");
      return -1;
    }
    if (load_config_file(a, a->method_param) != 0) return -1;
    // A broken database is reported before anything is listed.
    if (!a->numeric_ids && !a->priv->ids_loaded) load_ids(a);
    return 0;
  } catch (const std::bad_alloc&) {
    a->error("Out of memory");
    return -1;
  }
}

void rio_cleanup(rio_access* a) {
  if (a == nullptr) return;
  free_devices(a);
  delete a->priv;
  delete a;
}

int rio_scan_bus(rio_access* a) {
  // Before a successful rio_init, -1 is returned without calling the error handler.
  if (!a->priv->initialised) return -1;
  free_devices(a);
  try {
    // `tail` appends devices in fabric order; each node is linked before its data is allocated, so
    // free_devices releases a half-built list on bad_alloc.
    rio_dev** tail = &a->devices;
    for (const config_space& space : a->priv->fabric) {
      rio_dev* d = new rio_dev();
      *tail = d;
      tail = &d->next;
      d->access = a;
      d->data = new rio_dev_data{space, nullptr, 0};
      d->net = space.net;
      d->tag = space.tag;
      d->destid = space.destid;
      // The word at offset 0 holds the device ID in its high 16 bits and the vendor ID in its low
      // 16.
      unsigned ident = word_at(d->data, 0);
      d->device_id = static_cast<unsigned short>(ident >> 16);
      d->vendor_id = static_cast<unsigned short>(ident & 0xffff);
    }
  } catch (const std::bad_alloc&) {
    free_devices(a);
    a->error("Out of memory");
    return -1;
  }
  return 0;
}

int rio_read_block(rio_dev* d, int pos, unsigned char* buf, int len) {
  const config_space& space = d->data->space;
  // The end is computed in long so pos + len cannot overflow int; out-of-range requests return 0.
  // Reads ignore the cache; unstored bytes read as zero.
  if (pos < 0 || len < 0 || static_cast<long>(pos) + len > space.size) return 0;
  if (d->access->debugging > 0)
    d->access->debug("rio: %02x:%c:%04x: read %d bytes at 0x%x", d->net, d->tag, d->destid, len,
                     pos);
  for (int i = 0; i < len; ++i) {
    size_t at = static_cast<size_t>(pos + i);
    buf[i] = at < space.bytes.size() ? space.bytes[at] : 0;
  }
  return 1;
}

void rio_setup_cache(rio_dev* d, unsigned char* cache, int len) {
  d->data->cache = cache;
  d->data->cache_len = len;
}

int rio_fill_info(rio_dev* d, int flags) {
  // Identity fields are read once, the assembly pair from offset 0x08; later calls keep them.
  if ((flags & RIO_FILL_IDENT) && !(d->known_fields & RIO_FILL_IDENT)) {
    unsigned ident = word_at(d->data, 0x00);
    unsigned assembly = word_at(d->data, 0x08);
    d->device_id = static_cast<unsigned short>(ident >> 16);
    d->vendor_id = static_cast<unsigned short>(ident & 0xffff);
    d->asm_device_id = static_cast<unsigned short>(assembly >> 16);
    d->asm_vendor_id = static_cast<unsigned short>(assembly & 0xffff);
    d->known_fields |= RIO_FILL_IDENT;
  }
  // Returns only those requested fields that are now known.
  return flags & d->known_fields;
}

void rio_filter_init(rio_access*, rio_filter* f) {
  // -1 in any field matches every device.
  f->net = -1;
  f->vendor = -1;
  f->device = -1;
}

const char* rio_filter_parse_net(rio_filter* f, const char* text) {
  std::string_view s(text);
  unsigned long net;
  // An empty text or "*" matches any network.
  if (s.empty() || s == "*") {
    f->net = -1;
  } else if (parse_hex(s, 4, &net)) {
    f->net = static_cast<int>(net);
  } else {
    return "Invalid network number";
  }
  return nullptr;
}

const char* rio_filter_parse_id(rio_filter* f, const char* text) {
  std::string_view s(text);
  size_t colon = s.find(':');
  std::string_view vendor_text = s.substr(0, colon);
  // "1234" alone sets the vendor and leaves the device open; ":5678" leaves the vendor open. Both
  // parts are checked before either field changes, so an error leaves the filter as it was.
  std::string_view device_text = colon == std::string_view::npos ? "" : s.substr(colon + 1);
  unsigned long vendor = 0, device = 0;
  bool any_vendor = vendor_text.empty() || vendor_text == "*";
  bool any_device = device_text.empty() || device_text == "*";
  if (!any_vendor && !parse_hex(vendor_text, 4, &vendor)) return "Invalid vendor ID";
  if (!any_device && !parse_hex(device_text, 4, &device)) return "Invalid device ID";
  f->vendor = any_vendor ? -1 : static_cast<int>(vendor);
  f->device = any_device ? -1 : static_cast<int>(device);
  return nullptr;
}

int rio_filter_match(rio_filter* f, rio_dev* d) {
  if (f->net >= 0 && f->net != d->net) return 0;
  if (f->vendor >= 0 && f->vendor != d->vendor_id) return 0;
  if (f->device >= 0 && f->device != d->device_id) return 0;
  return 1;
}

char* rio_lookup_name(rio_access* a, char* buf, int size, int flags, unsigned vendor,
                      unsigned device, unsigned asm_vendor, unsigned asm_device) {
  // A size of zero or less leaves the buffer untouched.
  if (size <= 0) return buf;
  buf[0] = '\0';
  try {
    bool assembly = (flags & RIO_LOOKUP_ASSEMBLY) != 0;
    // IDs are cut to 16 bits; snprintf truncates a long name to size - 1 characters.
    std::string text = lookup_text(a, flags, (assembly ? asm_vendor : vendor) & 0xffff,
                                   (assembly ? asm_device : device) & 0xffff);
    snprintf(buf, static_cast<size_t>(size), "%s", text.c_str());
  } catch (const std::bad_alloc&) {
    a->error("Out of memory");
  }
  return buf;
}

}  // extern "C"
