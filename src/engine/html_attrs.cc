#include "html_attrs.h"

#include <cstdlib>

void free_attr_strings(attr_global* record) {
  free(record->id);
  free(record->title);
  free(record->unknown);
  *record = attr_global{};
}

void free_attr_strings(attr_form* record) {
  free(record->id);
  free(record->title);
  free(record->unknown);
  free(record->action);
  free(record->method);
  free(record->name);
  *record = attr_form{};
}

void free_attr_strings(attr_input* record) {
  free(record->id);
  free(record->title);
  free(record->unknown);
  free(record->type);
  free(record->name);
  free(record->value);
  *record = attr_input{};
}

void free_attr_strings(attr_textarea* record) {
  free(record->id);
  free(record->title);
  free(record->unknown);
  free(record->name);
  *record = attr_textarea{};
}

void free_attr_strings(attr_select* record) {
  free(record->id);
  free(record->title);
  free(record->unknown);
  free(record->name);
  *record = attr_select{};
}

void free_attr_strings(attr_option* record) {
  free(record->id);
  free(record->title);
  free(record->unknown);
  free(record->label);
  free(record->value);
  *record = attr_option{};
}
