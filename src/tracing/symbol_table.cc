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

namespace trace_view {
namespace {

// Enough entry addresses to tell load offsets apart in any program.
constexpr size_t kEntriesToScore = 256;

// Owns an open descriptor and the libelf handle on it.
class ElfFile {
 public:
  ~ElfFile() {
    if (elf_ != nullptr) elf_end(elf_);
    if (fd_ >= 0) close(fd_);
  }
  bool Open(const std::string& path, std::string* err) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      *err = path + ": " + std::strerror(errno);
      return false;
    }
    elf_version(EV_CURRENT);
    elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
    if (elf_ == nullptr || elf_kind(elf_) != ELF_K_ELF) {
      *err = path + ": not an ELF file";
      return false;
    }
    return true;
  }
  Elf* elf() const { return elf_; }

 private:
  int fd_ = -1;
  Elf* elf_ = nullptr;
};

std::string Demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || demangled == nullptr) return name;
  std::string result = demangled;
  std::free(demangled);
  return result;
}

// The section of `type` (SHT_SYMTAB or SHT_DYNSYM), or null.
Elf_Scn* FindSection(Elf* elf, Elf64_Word type, GElf_Shdr* header) {
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    if (gelf_getshdr(scn, header) != nullptr && header->sh_type == type) return scn;
  }
  return nullptr;
}

}  // namespace

bool SymbolTable::Load(const std::string& path, std::string* err) {
  ElfFile file;
  if (!file.Open(path, err)) return false;
  GElf_Ehdr ehdr;
  if (gelf_getehdr(file.elf(), &ehdr) == nullptr) {
    *err = path + ": " + elf_errmsg(-1);
    return false;
  }
  position_independent_ = ehdr.e_type == ET_DYN;
  GElf_Shdr header;
  Elf_Scn* scn = FindSection(file.elf(), SHT_SYMTAB, &header);
  if (scn == nullptr) scn = FindSection(file.elf(), SHT_DYNSYM, &header);
  Elf_Data* data = scn == nullptr ? nullptr : elf_getdata(scn, nullptr);
  if (data != nullptr && header.sh_entsize != 0) {
    const size_t count = header.sh_size / header.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
      if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0) continue;
      const char* name = elf_strptr(file.elf(), header.sh_link, sym.st_name);
      if (name == nullptr || *name == '\0') continue;
      functions_.push_back({static_cast<uint32_t>(sym.st_value),
                            static_cast<uint32_t>(std::max<GElf_Xword>(sym.st_size, 1)),
                            Demangle(name)});
    }
  }
  if (functions_.empty()) {
    *err = path + ": no function symbols";
    return false;
  }
  std::sort(functions_.begin(), functions_.end(),
            [](const Function& a, const Function& b) { return a.start < b.start; });
  return true;
}

void SymbolTable::FitLoadOffset(const std::vector<uint32_t>& entry_addresses) {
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
    const uint32_t offset = first - start;
    size_t& n = hits[offset];
    for (uint32_t entry : entries) n += starts.count(entry - offset);
  }
  size_t best = 0;
  for (const auto& [offset, n] : hits) {
    if (n > best) {
      best = n;
      load_offset_ = offset;
    }
  }
}

std::string SymbolTable::Name(uint32_t address) const {
  const uint32_t at = address - load_offset_;
  auto after = std::upper_bound(functions_.begin(), functions_.end(), at,
                                [](uint32_t a, const Function& f) { return a < f.start; });
  if (after == functions_.begin()) return "";
  const Function& f = *(after - 1);
  return at - f.start < f.size ? f.name : "";
}

}  // namespace trace_view
