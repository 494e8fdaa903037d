// The attribute records of the form elements. Each element of a parsed form
// owns one record of plain fields; the page parser fills an `attrs` union
// while it reads a start tag and hands the matching member to the new element
// through its setAttr.
//
// Every string is a NUL-terminated heap string made with malloc (strdup,
// heap_copy) and released with free, or null when the attribute was not
// given. A zeroed record (`attr_input{}`) has every string null and every
// flag false. The first three fields are the same in every record, so
// `attrs::global` reads and writes them whichever member is in use.
//
// Each record is declared from one list of its fields below, from which its
// release and its writing as HTML are generated too: a new attribute is one
// line in its record's list (and its keyword in the page scanner,
// html_lexer.l).
#ifndef KDL_ENGINE_HTML_ATTRS_H_
#define KDL_ENGINE_HTML_ATTRS_H_

#include <string>

// The field lists, in declaration order. TEXT(field, order) is a string
// attribute written as ` field="text"`, FLAG(field, order) a flag written as
// ` field`; `order` places it in the written tag (lowest first). REST(field)
// is `unknown`: all text of the start tag that is not a recognised attribute,
// as written (for example `size="20" class="wide"`), so that it survives a
// rebuild; it is written last, after one space, when not empty.
#define KDL_ATTR_COMMON(TEXT, REST) TEXT(id, 1) TEXT(title, 2) REST(unknown)

#define KDL_ATTR_GLOBAL_FIELDS(TEXT, FLAG, REST) KDL_ATTR_COMMON(TEXT, REST)

#define KDL_ATTR_FORM_FIELDS(TEXT, FLAG, REST) \
  KDL_ATTR_COMMON(TEXT, REST)                  \
  TEXT(action, 6)                              \
  TEXT(method, 5)                              \
  TEXT(name, 4)

#define KDL_ATTR_INPUT_FIELDS(TEXT, FLAG, REST) \
  KDL_ATTR_COMMON(TEXT, REST)                   \
  TEXT(type, 5)                                 \
  TEXT(name, 4)                                 \
  TEXT(value, 6)                                \
  FLAG(checked, 7)

#define KDL_ATTR_TEXTAREA_FIELDS(TEXT, FLAG, REST) \
  KDL_ATTR_COMMON(TEXT, REST)                      \
  TEXT(name, 4)

#define KDL_ATTR_SELECT_FIELDS(TEXT, FLAG, REST) \
  KDL_ATTR_COMMON(TEXT, REST)                    \
  TEXT(name, 4)                                  \
  FLAG(multiple, 5)

#define KDL_ATTR_OPTION_FIELDS(TEXT, FLAG, REST) \
  KDL_ATTR_COMMON(TEXT, REST)                    \
  FLAG(selected, 6)                              \
  TEXT(label, 4)                                 \
  TEXT(value, 5)

// Every record: RECORD(record type, its field list).
#define KDL_ATTR_RECORDS(RECORD)                  \
  RECORD(attr_global, KDL_ATTR_GLOBAL_FIELDS)     \
  RECORD(attr_form, KDL_ATTR_FORM_FIELDS)         \
  RECORD(attr_input, KDL_ATTR_INPUT_FIELDS)       \
  RECORD(attr_textarea, KDL_ATTR_TEXTAREA_FIELDS) \
  RECORD(attr_select, KDL_ATTR_SELECT_FIELDS)     \
  RECORD(attr_option, KDL_ATTR_OPTION_FIELDS)

#define KDL_ATTR_DECLARE_TEXT(field, order) char* field;
#define KDL_ATTR_DECLARE_FLAG(field, order) bool field;
#define KDL_ATTR_DECLARE_REST(field) char* field;
#define KDL_ATTR_DECLARE_RECORD(record, FIELDS)                                 \
  struct record {                                                               \
    FIELDS(KDL_ATTR_DECLARE_TEXT, KDL_ATTR_DECLARE_FLAG, KDL_ATTR_DECLARE_REST) \
  };
KDL_ATTR_RECORDS(KDL_ATTR_DECLARE_RECORD)
#undef KDL_ATTR_DECLARE_RECORD

union attrs {
  attr_global global;
  attr_form form;
  attr_input input;
  attr_textarea textarea;
  attr_select select;
  attr_option option;
};

// Each frees every string of `record` and zeroes it (strings null, flags
// false). For a record that was never handed to an element, such as the
// parser's half-read start tag when a parse fails.
//
// Each append_attributes writes the record's attributes as HTML to the end of
// `out`: the named ones in their order (` name="text"` exactly as held, null
// ones left out; ` name` for a set flag), then a non-empty `unknown` after
// one space. Names are written in lower case.
#define KDL_ATTR_DECLARE_FUNCTIONS(record, FIELDS) \
  void free_attr_strings(record* r);               \
  void append_attributes(std::string* out, const record& r);
KDL_ATTR_RECORDS(KDL_ATTR_DECLARE_FUNCTIONS)
#undef KDL_ATTR_DECLARE_FUNCTIONS

#endif  // KDL_ENGINE_HTML_ATTRS_H_
