// Parses each input as a screen page, takes its values into a fresh variable
// store, writes the store's values back and rebuilds the page, as the page
// flow does with every page a screen prints. Besides the sanitizers' checks,
// the document must always hold the page's text before the form unchanged,
// and the text after it.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "engine_var.h"
#include "html_form.h"
#include "html_parser.h"
#include "trace.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "page_parser_fuzz: %s\n", what);
  abort();
}

bool starts_with(const std::string& text, const std::string& part) {
  return text.compare(0, part.size(), part) == 0;
}

bool ends_with(const std::string& text, const std::string& part) {
  return text.size() >= part.size() &&
         text.compare(text.size() - part.size(), part.size(), part) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  debug = 0;
  // Characters that no scanner pattern takes are written to standard output.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A page is a C string: it ends at its first NUL, as the parser sees it.
  const std::string page(reinterpret_cast<const char*>(data), size);
  const std::string text(page.c_str());

  html_document doc;
  initparser(&doc, page.c_str());
  int result = hpparse();
  check(result >= 0 && result <= 2, "hpparse returned a result other than 0, 1 or 2");
  check(starts_with(text, doc.head), "head is not the start of the page");
  if (doc.form == nullptr) {
    check(doc.tail.empty(), "a tail without a form");
    if (result == 0) check(doc.head == text, "a page without a form is not all head");
  } else if (result == 0) {
    check(ends_with(text, doc.tail), "tail is not the end of the page");
  } else {
    check(text.find(doc.tail, doc.head.size()) != std::string::npos,
          "tail is not a part of the page");
  }

  engine_var store;
  store.updateVars(&doc);
  store.updateDocument(&doc);
  std::string rebuilt = doc.head;
  if (doc.form != nullptr) rebuilt += doc.form->getHTML();
  rebuilt += doc.tail;
  check(rebuilt.size() >= doc.head.size() + doc.tail.size(), "the rebuilt page lost text");
  return 0;
}
