#include "text_codec.h"

#include <string>

// Clients write values as "...": a value that opens with a quote is taken to
// close with one, so the last character is dropped without being looked at.
std::string elimq(std::string text) {
  if (text.size() > 1 && text[0] == '"') return text.substr(1, text.size() - 2);
  return text;
}
