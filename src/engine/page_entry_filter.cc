/*
 * Decides, one entry or argument at a time, which parts of a page request pass on. start() must
 * run before each request, since it sets the mode and limits and clears the counters that
 * check_env() and check_arg() share. check_env() applies the name rules, then the value rules,
 * then the count.
 */
#include "page_entry_filter.h"

#include "trace.h"

namespace {

constexpr size_t kShownNameBytes = 64;

// Text before the first '='; the whole entry when there is none.
std::string_view name_of(std::string_view entry) {
  size_t equals = entry.find('=');
  return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

}  // namespace

void page_entry_filter::start(bool pages_only, const request_limits& limits) {
  pages_only_ = pages_only;
  limits_ = limits;
  envs_taken_ = 0;
  args_taken_ = 0;
  forwarded_taken_ = 0;
}

page_entry_filter::verdict page_entry_filter::check_value(std::string_view value) const {
  if (value.size() > limits_.page_value_bytes) return too_long;
  // The explicit length of 3 keeps the NUL inside the set to search.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return control_byte;
  return taken;
}

page_entry_filter::verdict page_entry_filter::check_env(std::string_view entry) {
  const std::string_view name = name_of(entry);
  // "PATH" without '=' gives a name as long as the entry, so it has no value.
  const bool has_value = name.size() < entry.size();
  unsigned forwarded_bit = 0;
  if (pages_only_) {
    // An entry without '=' matches no name, so in this mode it is not_forwarded. "REMOTE_ADDR=x"
    // sets bit 1u<<2, i.e. 4.
    for (size_t i = 0; i < std::size(kForwardedNames); ++i)
      if (has_value && name == kForwardedNames[i]) forwarded_bit = 1u << i;
    if (forwarded_bit == 0) return not_forwarded;
    if ((forwarded_taken_ & forwarded_bit) != 0) return repeated;
  } else if (name == "PATH" || name.substr(0, 3) == "LD_") {
    return loader_or_path;
  }
  verdict v = check_value(has_value ? entry.substr(name.size() + 1) : std::string_view());
  if (v != taken) return v;
  // The count comes after the value checks, so dropped entries use no slot, and a name's bit is
  // set only once its entry is taken.
  if (envs_taken_ >= limits_.page_entries) return too_many;
  ++envs_taken_;
  forwarded_taken_ |= forwarded_bit;
  return taken;
}

page_entry_filter::verdict page_entry_filter::check_arg(std::string_view arg) {
  verdict v = check_value(arg);
  if (v != taken) return v;
  if (args_taken_ >= limits_.page_entries) return too_many;
  ++args_taken_;
  return taken;
}

std::string page_entry_filter::reason(verdict v) const {
  switch (v) {
    case taken:
      return "taken";
    case not_forwarded:
      return "not a name the web gateway forwards";
    case loader_or_path:
      return "the loader's variables and PATH never come from a request";
    case repeated:
      return "the name came before in this request";
    case too_long:
      return "longer than " + std::to_string(limits_.page_value_bytes) + " bytes";
    case control_byte:
      return "holds a line break or a NUL byte";
    case too_many:
      return "more than " + std::to_string(limits_.page_entries) + " in one request";
  }
  // Reached only for a value outside the enum.
  return "dropped";
}

std::string page_entry_filter::printable_name(std::string_view entry) {
  if (entry.find('=') == std::string_view::npos) return "(no name)";
  return trace_printable(name_of(entry), kShownNameBytes);
}
