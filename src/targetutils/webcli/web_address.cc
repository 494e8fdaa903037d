#include "web_address.h"

#include <ctype.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// The five parts of an address; `has_*` tells an empty part from a missing
// one, which the resolution algorithm needs.
struct address_parts {
  std::string scheme, authority, path, query, fragment;
  bool has_scheme = false, has_authority = false, has_query = false, has_fragment = false;
};

bool scheme_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// Length of the scheme at the start of `s` (without the colon); 0 for none.
size_t scheme_length(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && scheme_char(s[i], i == 0)) ++i;
  return i > 0 && i < s.size() && s[i] == ':' ? i : 0;
}

address_parts split(const std::string& s) {
  address_parts p;
  size_t pos = 0;
  size_t scheme_len = scheme_length(s);
  if (scheme_len > 0) {
    p.has_scheme = true;
    p.scheme = s.substr(0, scheme_len);
    pos = scheme_len + 1;
  }
  if (s.compare(pos, 2, "//") == 0) {
    p.has_authority = true;
    size_t end = s.find_first_of("/?#", pos + 2);
    if (end == std::string::npos) end = s.size();
    p.authority = s.substr(pos + 2, end - pos - 2);
    pos = end;
  }
  size_t end = s.find_first_of("?#", pos);
  if (end == std::string::npos) end = s.size();
  p.path = s.substr(pos, end - pos);
  pos = end;
  if (pos < s.size() && s[pos] == '?') {
    p.has_query = true;
    end = s.find('#', pos);
    if (end == std::string::npos) end = s.size();
    p.query = s.substr(pos + 1, end - pos - 1);
    pos = end;
  }
  if (pos < s.size() && s[pos] == '#') {
    p.has_fragment = true;
    p.fragment = s.substr(pos + 1);
  }
  return p;
}

std::string join(const address_parts& p) {
  std::string s;
  if (p.has_scheme) s += p.scheme + ":";
  if (p.has_authority) s += "//" + p.authority;
  s += p.path;
  if (p.has_query) s += "?" + p.query;
  if (p.has_fragment) s += "#" + p.fragment;
  return s;
}

// Drops "." and ".." segments as the generic URI syntax prescribes.
std::string remove_dot_segments(std::string in) {
  std::string out;
  while (!in.empty()) {
    if (in.compare(0, 3, "../") == 0) {
      in.erase(0, 3);
    } else if (in.compare(0, 2, "./") == 0) {
      in.erase(0, 2);
    } else if (in.compare(0, 3, "/./") == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
      in = in.size() == 3 ? "/" : in.substr(3);
      size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string::npos) next = in.size();
      out += in.substr(0, next);
      in.erase(0, next);
    }
  }
  return out;
}

std::string merge_paths(const address_parts& base, const std::string& ref_path) {
  if (base.has_authority && base.path.empty()) return "/" + ref_path;
  size_t cut = base.path.rfind('/');
  if (cut == std::string::npos) return ref_path;
  return base.path.substr(0, cut + 1) + ref_path;
}

const char kHex[] = "0123456789ABCDEF";

void append_escaped(std::string* out, unsigned char c) {
  *out += '%';
  *out += kHex[c >> 4];
  *out += kHex[c & 15];
}

// Encodes what may not appear in an address at all.
std::string encode_unsafe(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || strchr("\"<>\\^`{|}", c) != nullptr)
      append_escaped(&out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Encodes a path for a file address: everything but the characters that
// a path segment may hold as they are.
std::string encode_path(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (isalnum(c) || strchr("/-._~!$&'()*+,;=:@", c) != nullptr)
      out += static_cast<char>(c);
    else
      append_escaped(&out, c);
  }
  return out;
}

}  // namespace

std::string current_directory_url() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr || buf[0] != '/') return "file:///";
  std::string path = buf;
  if (path.back() != '/') path += '/';
  return "file://" + encode_path(path);
}

std::string resolve_address(const std::string& base_text, const std::string& reference) {
  address_parts ref = split(encode_unsafe(reference));
  address_parts base = split(base_text);
  address_parts t;
  if (ref.has_scheme) {
    t = ref;
    t.path = remove_dot_segments(ref.path);
  } else {
    if (ref.has_authority) {
      t = ref;
      t.path = remove_dot_segments(ref.path);
    } else {
      if (ref.path.empty()) {
        t.path = base.path;
        t.has_query = ref.has_query || base.has_query;
        t.query = ref.has_query ? ref.query : base.query;
      } else {
        t.path = remove_dot_segments(ref.path[0] == '/' ? ref.path : merge_paths(base, ref.path));
        t.has_query = ref.has_query;
        t.query = ref.query;
      }
      t.has_authority = base.has_authority;
      t.authority = base.authority;
    }
    t.has_scheme = base.has_scheme;
    t.scheme = base.scheme;
  }
  t.has_fragment = ref.has_fragment;
  t.fragment = ref.fragment;
  return join(t);
}

std::string query_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || strchr("-_.~*", c) != nullptr)
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      append_escaped(&out, c);
  }
  return out;
}

std::string form_query(const web_form_fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += query_escape(name) + "=" + query_escape(value);
  }
  return out;
}

std::string search_query(const std::vector<std::string>& keywords) {
  std::string out;
  for (const std::string& k : keywords) {
    if (!out.empty()) out += '+';
    out += k;
  }
  return out;
}

std::string with_query(const std::string& address, const std::string& query) {
  address_parts p = split(address);
  p.has_query = true;
  p.query = query;
  p.has_fragment = false;
  p.fragment.clear();
  return join(p);
}

std::string address_scheme(const std::string& address) {
  size_t len = scheme_length(address);
  std::string s = address.substr(0, len);
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string address_host(const std::string& address) {
  address_parts p = split(address);
  size_t at = p.authority.rfind('@');
  return at == std::string::npos ? p.authority : p.authority.substr(at + 1);
}

std::string address_without_userinfo(const std::string& address) {
  address_parts p = split(address);
  if (!p.has_authority) return address;
  size_t at = p.authority.rfind('@');
  if (at == std::string::npos) return address;
  p.authority.erase(0, at + 1);
  return join(p);
}

std::string printable_address(const std::string& address) {
  address_parts p = split(address);
  if (!p.has_authority) return address;
  size_t at = p.authority.rfind('@');
  if (at == std::string::npos) return address;
  size_t colon = p.authority.find(':');
  if (colon == std::string::npos || colon > at) return address;
  p.authority.erase(colon, at - colon);
  return join(p);
}
