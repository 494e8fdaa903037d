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

// Named character references, with the code points they stand for: the
// markup characters, the Latin-1 letters and signs, and the typographic signs
// pages commonly use.
struct named_entity {
  std::string_view name;
  unsigned code;
};

constexpr std::string_view kLatin1Names[] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",
    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn",
    "sup2",   "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",
    "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde",
    "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave",
    "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
    "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
    "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
    "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
static_assert(sizeof kLatin1Names / sizeof kLatin1Names[0] == 96, "U+00A0 to U+00FF");

constexpr named_entity kOtherNames[] = {
    {"amp", '&'},    {"lt", '<'},      {"gt", '>'},      {"quot", '"'},    {"apos", '\''},
    {"OElig", 338},  {"oelig", 339},   {"Scaron", 352},  {"scaron", 353},  {"Yuml", 376},
    {"circ", 710},   {"tilde", 732},   {"ensp", 8194},   {"emsp", 8195},   {"thinsp", 8201},
    {"ndash", 8211}, {"mdash", 8212},  {"lsquo", 8216},  {"rsquo", 8217},  {"sbquo", 8218},
    {"ldquo", 8220}, {"rdquo", 8221},  {"bdquo", 8222},  {"dagger", 8224}, {"Dagger", 8225},
    {"bull", 8226},  {"hellip", 8230}, {"permil", 8240}, {"lsaquo", 8249}, {"rsaquo", 8250},
    {"euro", 8364},  {"trade", 8482},  {"larr", 8592},   {"rarr", 8594}};

// The code point a reference names ("amp", "#39", "#x27"), or 0.
unsigned entity_code(std::string_view name) {
  if (name.size() > 1 && name[0] == '#') {
    bool hex = name[1] == 'x' || name[1] == 'X';
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 7) return 0;
    unsigned code = 0;
    for (char c : digits) {
      int v = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (v < 0) return 0;
      code = code * (hex ? 16 : 10) + static_cast<unsigned>(v);
    }
    // Surrogates and numbers beyond Unicode name no character.
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return code;
  }
  for (size_t i = 0; i < sizeof kLatin1Names / sizeof kLatin1Names[0]; ++i) {
    if (kLatin1Names[i] == name) return 0xA0 + static_cast<unsigned>(i);
  }
  for (const named_entity& entity : kOtherNames) {
    if (entity.name == name) return entity.code;
  }
  return 0;
}

void append_utf8(std::string* out, unsigned code) {
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xC0 | (code >> 6));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out += static_cast<char>(0xE0 | (code >> 12));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (code >> 18));
    *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Longest reference name looked at, "&" and ";" excluded.
constexpr size_t kLongestReference = 8;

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
    i += 3;
    if (value == '\r') {
      // A browser sends a text area's line break as CR LF: kept as one LF.
      out += '\n';
      if (text.compare(i, 3, "%0A") == 0 || text.compare(i, 3, "%0a") == 0) i += 3;
    } else if (value == '\t' || value == '\n' || (value >= 32 && value != 127)) {
      out += static_cast<char>(value);
    }
    // Other control bytes (NUL among them) have no place in a stored value.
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

// One scan: each reference is decoded once, so "&amp;lt;" gives "&lt;".
std::string HTMLtoASCII(std::string text) {
  if (text.find('&') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    size_t end = text[i] == '&' ? text.find(';', i + 1) : std::string::npos;
    unsigned code = 0;
    if (end != std::string::npos && end - i - 1 <= kLongestReference) {
      code = entity_code(std::string_view(text).substr(i + 1, end - i - 1));
    }
    if (code == 0) {
      out += text[i];
      continue;
    }
    append_utf8(&out, code);
    i = end;
  }
  return out;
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
