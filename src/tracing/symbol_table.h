// Function names for the addresses that function-trace records, read from
// the traced program's ELF symbol table with libelf.
#ifndef KDL_TRACING_SYMBOL_TABLE_H_
#define KDL_TRACING_SYMBOL_TABLE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace trace_view {

// Not copyable: built once per program.
class symbol_table {
 public:
  symbol_table() = default;
  symbol_table(const symbol_table&) = delete;
  symbol_table& operator=(const symbol_table&) = delete;

  // Reads the function symbols of the ELF file `path` (its full symbol
  // table, or the dynamic one when it was stripped). Returns false with
  // *err = "PATH: reason" when the file cannot be read, is not ELF or has no
  // function symbols.
  bool load(const std::string& path, std::string* err);

  // Finds where a position-independent program was loaded: entry addresses
  // are exact function starts, so the load offset is the one that makes the
  // most of them land on a function start. Programs at a fixed address keep
  // offset 0. Addresses are the low 32 bits, as the trace records them.
  void fit_load_offset(const std::vector<uint32_t>& entry_addresses);

  // The (demangled) name of the function holding `address`, or "" when no
  // function of the program does.
  std::string name(uint32_t address) const;

  uint32_t load_offset() const { return load_offset_; }

 private:
  struct function_symbol {
    uint32_t start;
    uint32_t size;
    std::string name;
  };
  std::vector<function_symbol> functions_;  // by start
  bool position_independent_ = false;
  uint32_t load_offset_ = 0;
};

}  // namespace trace_view

#endif  // KDL_TRACING_SYMBOL_TABLE_H_
