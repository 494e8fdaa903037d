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
#ifndef KDL_ENGINE_HTML_ATTRS_H_
#define KDL_ENGINE_HTML_ATTRS_H_

struct attr_global {
  char* id;
  char* title;
  // All text of the start tag that is not a recognised attribute, as written
  // (for example `size="20" class="wide"`), so that it survives a rebuild.
  char* unknown;
};

struct attr_form {
  char* id;
  char* title;
  char* unknown;
  char* action;
  char* method;
  char* name;
};

struct attr_input {
  char* id;
  char* title;
  char* unknown;
  char* type;
  char* name;
  char* value;
  bool checked;
};

struct attr_textarea {
  char* id;
  char* title;
  char* unknown;
  char* name;
};

struct attr_select {
  char* id;
  char* title;
  char* unknown;
  char* name;
  bool multiple;
};

struct attr_option {
  char* id;
  char* title;
  char* unknown;
  bool selected;
  char* label;
  char* value;
};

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
void free_attr_strings(attr_global* record);
void free_attr_strings(attr_form* record);
void free_attr_strings(attr_input* record);
void free_attr_strings(attr_textarea* record);
void free_attr_strings(attr_select* record);
void free_attr_strings(attr_option* record);

#endif  // KDL_ENGINE_HTML_ATTRS_H_
