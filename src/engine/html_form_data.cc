#include "html_form_data.h"

#include <string>

// Deleting the successor from here would recurse once per item; a page of a
// hundred thousand items would overflow the stack. Each successor is cut off
// before it is deleted, so every destructor below this one finds no chain.
html_form_data::~html_form_data() {
  html_form_data* item = next;
  while (item != nullptr) {
    html_form_data* after = item->next;
    item->next = nullptr;
    delete item;
    item = after;
  }
}

// The parser appends every item of a form's body to the body's first item;
// starting from the end found last time keeps building a page linear.
void html_form_data::addItem(html_form_data* newItem) {
  if (newItem == nullptr) return;
  html_form_data* last = chain_end_hint != nullptr ? chain_end_hint : this;
  while (last->next != nullptr) last = last->next;
  last->attachAsNext(newItem);
  chain_end_hint = last;
}

std::string html_form_data::getHTML() const {
  std::string out;
  appendChainHTML(this, &out);
  return out;
}

void html_form_data::addKey(std::string& key, const char* value) {
  if (value == nullptr) return;
  if (!key.empty()) key += ':';
  key += value;
}

void html_form_data::attachAsNext(html_form_data* newItem) { next = newItem; }

// A loop rather than each item writing its successor: the stack stays flat
// and every item appends to the one string, so writing is linear.
void html_form_data::appendChainHTML(const html_form_data* first, std::string* out) {
  for (const html_form_data* item = first; item != nullptr; item = item->next) {
    item->appendOwnHTML(out);
  }
}
