/*
 * Generates the release and HTML writing of every attribute record from the field lists in
 * html_attrs.h. For each record a compile-time table of its written fields (lead text, offset,
 * flag or string) is sorted by the fields' order numbers, and append_fields walks that table over
 * the record's raw bytes. For attr_form, declared action, method, name, the tag is written id,
 * title, name, method, action.
 */
#include "html_attrs.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace {

// One named attribute of a record, as the writer needs it: where the field
// lies and what precedes its text (` name="`) or stands for the set flag
// (` name`).
struct written_field {
  // Position in the written tag, lowest first; lead is the text written before the value, or the
  // whole text of a set flag.
  int order;
  std::string_view lead;
  size_t offset;
  bool is_flag;
};

// Sorting happens while compiling, since the table is constexpr; the lists give every field of a
// record a distinct order number.
template <size_t N>
constexpr std::array<written_field, N> in_written_order(std::array<written_field, N> fields) {
  std::sort(fields.begin(), fields.end(),
            [](const written_field& a, const written_field& b) { return a.order < b.order; });
  return fields;
}

// `fields` must come from the same record type as `record`, since each offset is applied to its
// raw bytes.
void append_fields(std::string* out, const void* record, std::span<const written_field> fields,
                   const char* unknown) {
  const char* base = static_cast<const char*>(record);
  for (const written_field& field : fields) {
    if (field.is_flag) {
      // A false flag writes nothing.
      if (*reinterpret_cast<const bool*>(base + field.offset)) out->append(field.lead);
      continue;
    }
    // A null string means the attribute was not given and is left out; an empty string is written
    // as name="".
    const char* text = *reinterpret_cast<char* const*>(base + field.offset);
    if (text == nullptr) continue;
    out->append(field.lead);
    out->append(text);
    out->push_back('"');
  }
  // `unknown` is written raw after one space, so `size="20"` comes out as ` size="20"` after the
  // named attributes.
  if (unknown != nullptr && unknown[0] != '\0') {
    out->push_back(' ');
    out->append(unknown);
  }
}

}  // namespace

// Release frees every string field and `unknown`; flags hold no memory and are skipped.
#define KDL_ATTR_FREE_TEXT(field, order) free(r->field);
#define KDL_ATTR_FREE_REST(field) free(r->field);
#define KDL_ATTR_SKIP_FLAG(field, order)
#define KDL_ATTR_SKIP_REST(field)
// The field name is stringified as declared, so written names are the lower-case identifiers of
// the lists.
#define KDL_ATTR_WRITTEN_TEXT(field, order) \
  written_field{order, " " #field "=\"", offsetof(record_type, field), false},
#define KDL_ATTR_WRITTEN_FLAG(field, order) \
  written_field{order, " " #field, offsetof(record_type, field), true},

// Strings are freed first and the record is then zeroed, so a second call frees only null
// pointers. `unknown` is kept out of the table and passed on its own so it is always written last.
#define KDL_ATTR_DEFINE_FUNCTIONS(record, FIELDS)                                     \
  void free_attr_strings(record* r) {                                                 \
    FIELDS(KDL_ATTR_FREE_TEXT, KDL_ATTR_SKIP_FLAG, KDL_ATTR_FREE_REST)                \
    *r = record{};                                                                    \
  }                                                                                   \
  void append_attributes(std::string* out, const record& r) {                         \
    using record_type = record;                                                       \
    static constexpr auto kFields = in_written_order(std::to_array<written_field>(    \
        {FIELDS(KDL_ATTR_WRITTEN_TEXT, KDL_ATTR_WRITTEN_FLAG, KDL_ATTR_SKIP_REST)})); \
    append_fields(out, &r, kFields, r.unknown);                                       \
  }
// Expands to one pair of functions per record listed in KDL_ATTR_RECORDS.
KDL_ATTR_RECORDS(KDL_ATTR_DEFINE_FUNCTIONS)
