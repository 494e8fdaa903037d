#include "page_title.h"

#include <algorithm>
#include <cctype>

#include "text_codec.h"

namespace {

std::string lowered(const std::string& text) {
  std::string out = text;
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(tolower(c)); });
  return out;
}

// The text inside the first <name ...>...</name> of `page`, as a person
// reads it.
std::string element_text(const std::string& page, const std::string& lower_page,
                         const std::string& name) {
  size_t open = lower_page.find("<" + name);
  // "<h1" must not match "<h10" nor "<titles": the name ends the tag's word.
  while (open != std::string::npos) {
    char after = open + name.size() + 1 < page.size() ? page[open + name.size() + 1] : '\0';
    if (after == '>' || isspace(static_cast<unsigned char>(after))) break;
    open = lower_page.find("<" + name, open + 1);
  }
  if (open == std::string::npos) return "";
  size_t start = page.find('>', open);
  if (start == std::string::npos) return "";
  size_t end = lower_page.find("</" + name, start);
  if (end == std::string::npos) return "";
  std::string text;
  bool in_tag = false;
  for (size_t i = start + 1; i < end; ++i) {
    char c = page[i];
    if (c == '<') in_tag = true;
    if (!in_tag) text += c;
    if (c == '>') in_tag = false;
  }
  text = HTMLtoASCII(text);
  std::string squeezed;
  for (char c : text) {
    bool blank = isspace(static_cast<unsigned char>(c)) != 0;
    if (blank && (squeezed.empty() || squeezed.back() == ' ')) continue;
    squeezed += blank ? ' ' : c;
  }
  while (!squeezed.empty() && squeezed.back() == ' ') squeezed.pop_back();
  if (squeezed.size() > kMaxPageTitle) {
    // Never half a UTF-8 character: back to the start of the one cut.
    size_t cut = kMaxPageTitle;
    while (cut > 0 && (static_cast<unsigned char>(squeezed[cut]) & 0xC0) == 0x80) --cut;
    squeezed.resize(cut);
  }
  return squeezed;
}

}  // namespace

std::string page_title(const std::string& page) {
  const std::string lower_page = lowered(page);
  std::string title = element_text(page, lower_page, "h1");
  return title.empty() ? element_text(page, lower_page, "title") : title;
}
