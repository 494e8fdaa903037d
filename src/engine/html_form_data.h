// The abstract item of a parsed form. A form's body, and a select's options,
// are chains of items linked through `next`; the concrete items are declared
// in html_form.h.
//
// Ownership: an item owns its successor, so destroying the first item of a
// chain destroys the whole chain. Destruction and writing walk the chain in a
// loop, so a chain of any length needs only a fixed amount of stack.
//
// Items carry no lock: a document is built, filled, read and written only by
// its owner while it holds the page-flow lock. Items cannot be copied.
#ifndef KDL_ENGINE_HTML_FORM_DATA_H_
#define KDL_ENGINE_HTML_FORM_DATA_H_

#include <string>

class html_form_data {
 public:
  html_form_data() = default;
  html_form_data(const html_form_data&) = delete;
  html_form_data& operator=(const html_form_data&) = delete;

  // Destroys this item and every item after it.
  virtual ~html_form_data();

  // Appends `newItem` (and the chain that follows it) at the end of this
  // item's chain; the chain takes ownership. A null `newItem` is ignored.
  // The last item of the chain decides how: plain text after plain text is
  // merged into the last item and `newItem` is destroyed (see html_other);
  // anything else becomes the last item's successor.
  // REQUIRES: `newItem` is in no chain and is not an item of this chain.
  // Repeated appends on the same first item take constant time on average.
  virtual void addItem(html_form_data* newItem);

  // The markup of this item followed by that of every item after it: called
  // on the first item of a chain, the whole chain as HTML.
  virtual std::string getHTML() const;

  // The name of the variable this item is bound to within its form; "" when
  // the item is bound to none.
  virtual std::string getKey() const = 0;

  // The item's value as plain text (entities decoded); "" for items that
  // hold none.
  virtual std::string getValue() const = 0;

  // Sets the item from the plain text `value`; true when the item took it.
  virtual bool putValue(std::string value) = 0;

  // The successor, or null at the end of the chain. Still owned by this item.
  html_form_data* getNext() const { return next; }

  // Appends `value` to a key under construction: nothing for a null `value`;
  // otherwise ":" when `key` is not empty, then `value`.
  static void addKey(std::string& key, const char* value);

 protected:
  // Writes this item's own markup (for a form or select, including its
  // content chain) to the end of `out`, without the successor.
  virtual void appendOwnHTML(std::string* out) const = 0;

  // Makes `newItem` follow this item, the last of its chain. html_other
  // overrides it to merge plain text.
  // REQUIRES: next == nullptr, newItem != nullptr.
  virtual void attachAsNext(html_form_data* newItem);

  // Writes the markup of `first` and every item after it to `out`; nothing
  // for a null `first`.
  static void appendChainHTML(const html_form_data* first, std::string* out);

  html_form_data* next = nullptr;

 private:
  // An item of this chain at or after this one, from where addItem looks for
  // the end; null until the first append. An item of a chain is destroyed
  // only together with its predecessor, so an item after this one lives as
  // long as this one does.
  html_form_data* chain_end_hint = nullptr;
};

#endif  // KDL_ENGINE_HTML_FORM_DATA_H_
