#include "text_codec.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "trace.h"

namespace {

bool is_trim_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The value of one hexadecimal digit, or -1. Plain ranges rather than
// isxdigit, so the engine's locale can never widen the set.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_uri_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '_' || c == '-' || c == '.';
}

// Replaces every occurrence of `entity` by `character` in one left-to-right
// pass. Building a new string keeps the pass linear where replacing in place
// would move the rest of the text at every entity.
std::string decode_entity(const std::string& text, std::string_view entity, char character) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, from)) {
    out.append(text, from, at - from);
    out += character;
    from = at + entity.size();
    // The "&" just produced is examined again together with what follows it:
    // it begins a new "&amp;" exactly when the text goes on with "amp;".
    if (character == '&') {
      while (text.compare(from, entity.size() - 1, entity.substr(1)) == 0)
        from += entity.size() - 1;
    }
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace

// Clients write values as "...": a value that opens with a quote is taken to
// close with one, so the last character is dropped without being looked at.
std::string elimq(std::string text) {
  if (text.size() > 1 && text[0] == '"') return text.substr(1, text.size() - 2);
  return text;
}

char* elimws(const char* text) {
  if (text == nullptr) return nullptr;
  size_t begin = 0;
  size_t end = strlen(text);
  while (begin < end && is_trim_blank(text[begin])) ++begin;
  while (end > begin && is_trim_blank(text[end - 1])) --end;
  return heap_copy(std::string_view(text + begin, end - begin));
}

std::string URItoASCII(std::string text) {
  for (char& c : text) {
    if (c == '+') c = ' ';
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    int high = i + 2 < text.size() && text[i] == '%' ? hex_value(text[i + 1]) : -1;
    int low = high >= 0 ? hex_value(text[i + 2]) : -1;
    if (low < 0) {
      out += text[i++];
      continue;
    }
    int value = high * 16 + low;
    // Browsers encode every control and non-ASCII byte; none of them belongs
    // in a stored value, so they are dropped rather than decoded.
    if (value >= 32 && value <= 126) out += static_cast<char>(value);
    i += 3;
  }
  return out;
}

std::string ASCIItoURI(std::string text) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_uri_safe(c)) {
      out += c;
      continue;
    }
    unsigned char byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0xF];
  }
  return out;
}

// The passes run one after another, not as one scan: "&amp;lt;" becomes
// "&lt;" in the first and "<" in the second.
std::string HTMLtoASCII(std::string text) {
  text = decode_entity(text, "&amp;", '&');
  text = decode_entity(text, "&lt;", '<');
  text = decode_entity(text, "&gt;", '>');
  return decode_entity(text, "&quot;", '"');
}

// One scan gives the same text as four passes (ampersands first, then quotes,
// less-than and greater-than signs): no entity written by a later pass holds a
// character that an earlier or later pass encodes.
std::string ASCIItoHTML(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

char* heap_copy(std::string_view text) {
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (copy == nullptr) {
    TRACE_FN(kTraceError | kTraceFunction, "Out of memory!\n");
    exit(2);
  }
  if (!text.empty()) memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}
