// Symbol reading with libelf; names demangled with the C++ runtime's
// demangler.

#include "symbol_table.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "unique_fd.h"

namespace trace_view {
namespace {

// Enough entry addresses to tell load offsets apart in any program.
constexpr size_t kEntriesToScore = 256;

// Owns an open descriptor and the libelf handle on it.
class elf_file {
 public:
  elf_file() = default;
  elf_file(const elf_file&) = delete;
  elf_file& operator=(const elf_file&) = delete;
  // The descriptor closes after this body has ended the handle that reads it.
  ~elf_file() {
    if (elf_ != nullptr) elf_end(elf_);
  }
  bool open(const std::string& path, std::string* err) {
    fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) {
      *err = path + ": " + std::strerror(errno);
      return false;
    }
    // libelf refuses elf_begin until a working version has been declared.
    elf_version(EV_CURRENT);
    elf_ = elf_begin(fd_.get(), ELF_C_READ, nullptr);
    // A handle that is not ELF stays set and is ended by the destructor.
    if (elf_ == nullptr || elf_kind(elf_) != ELF_K_ELF) {
      *err = path + ": not an ELF file";
      return false;
    }
    return true;
  }
  Elf* elf() const { return elf_; }

 private:
  unique_fd fd_;
  Elf* elf_ = nullptr;
};

std::string demangle(const char* name) {
  int status = 0;
  // The demangler returns a malloc'd buffer that unique_malloc frees. A plain C name fails with a
  // nonzero status and is returned unchanged.
  const unique_malloc<char> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status));
  if (status != 0 || demangled == nullptr) return name;
  return demangled.get();
}

// The section of `type` (SHT_SYMTAB or SHT_DYNSYM), or null.
Elf_Scn* find_section(Elf* elf, Elf64_Word type, GElf_Shdr* header) {
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    if (gelf_getshdr(scn, header) != nullptr && header->sh_type == type) return scn;
  }
  return nullptr;
}

}  // namespace

bool symbol_table::load(const std::string& path, std::string* err) {
  elf_file file;
  if (!file.open(path, err)) return false;
  GElf_Ehdr ehdr;
  if (gelf_getehdr(file.elf(), &ehdr) == nullptr) {
    *err = path + ": " + elf_errmsg(-1);
    return false;
  }
  // Only ET_DYN files get a load-offset search in fit_load_offset; others keep offset 0.
  position_independent_ = ehdr.e_type == ET_DYN;
  GElf_Shdr header;
  Elf_Scn* scn = find_section(file.elf(), SHT_SYMTAB, &header);
  if (scn == nullptr) scn = find_section(file.elf(), SHT_DYNSYM, &header);
  Elf_Data* data = scn == nullptr ? nullptr : elf_getdata(scn, nullptr);
  // A zero entry size would divide by zero, so such a table is treated as empty.
  if (data != nullptr && header.sh_entsize != 0) {
    const size_t count = header.sh_size / header.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
      // Skips non-function symbols and undefined ones, whose value is 0.
      if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0) continue;
      const char* name = elf_strptr(file.elf(), header.sh_link, sym.st_name);
      if (name == nullptr || *name == '\0') continue;
      // Starts are truncated to 32 bits to match the trace. A size of 0 becomes 1 so the symbol
      // still matches its own start address.
      functions_.push_back({static_cast<uint32_t>(sym.st_value),
                            static_cast<uint32_t>(std::max<GElf_Xword>(sym.st_size, 1)),
                            demangle(name)});
    }
  }
  if (functions_.empty()) {
    *err = path + ": no function symbols";
    return false;
  }
  // name() relies on this order for its binary search.
  std::sort(functions_.begin(), functions_.end(),
            [](const function_symbol& a, const function_symbol& b) { return a.start < b.start; });
  return true;
}

void symbol_table::fit_load_offset(const std::vector<uint32_t>& entry_addresses) {
  // Reset first, so each call fits from scratch.
  load_offset_ = 0;
  if (!position_independent_ || entry_addresses.empty()) return;
  std::set<uint32_t> starts;
  for (const auto& f : functions_) starts.insert(f.start);
  // Loading moves a program by whole pages, so an entry address and its
  // function agree in the low 12 bits; the first address proposes offsets.
  std::set<uint32_t> entries(entry_addresses.begin(), entry_addresses.end());
  while (entries.size() > kEntriesToScore) entries.erase(std::prev(entries.end()));
  const uint32_t first = *entries.begin();
  std::map<uint32_t, size_t> hits;
  for (uint32_t start : starts) {
    if ((start & 0xfff) != (first & 0xfff)) continue;
    // Example: first 0x5000a120 and a start 0x1120 share the low bits 0x120, giving offset
    // 0x50009000; each entry is then tested for landing on a function start after subtracting that
    // offset.
    const uint32_t offset = first - start;
    size_t& n = hits[offset];
    for (uint32_t entry : entries) n += starts.count(entry - offset);
  }
  // Only a strictly higher count replaces the best, so ties keep the smaller offset. With no
  // candidate, the offset stays 0.
  size_t best = 0;
  for (const auto& [offset, n] : hits) {
    if (n > best) {
      best = n;
      load_offset_ = offset;
    }
  }
}

std::string symbol_table::name(uint32_t address) const {
  const uint32_t at = address - load_offset_;
  auto after = std::upper_bound(functions_.begin(), functions_.end(), at,
                                [](uint32_t a, const function_symbol& f) { return a < f.start; });
  // An address below the first function start has no function.
  if (after == functions_.begin()) return "";
  const function_symbol& f = *(after - 1);
  // Ranges are half-open. With start 0x1000 and size 0x20, 0x101f matches but 0x1020 gives "".
  // Only the symbol with the greatest start at or below the address is checked.
  return at - f.start < f.size ? f.name : "";
}

}  // namespace trace_view
