/*
 * Puts a session token into HTML pages and takes it back out of form posts. add_form_tokens skips
 * the header lines with page_start. It then finds each "<form" tag with is_form_tag_at and its end
 * with tag_end, and inserts a hidden field there. take_form_token splits a URL-encoded body with
 * form_fields and removes the one token field.
 */
#include "form_token.h"

#include <strings.h>

#include <vector>

const char kFormTokenField[] = "kdl_token";

namespace {

// Where the HTML of `reply` starts: after the first empty line.
size_t page_start(const std::string& reply) {
  // The earlier of the two blank-line forms wins: in "X: 1\n\n<p>" the LF pair is at 4, so the
  // page starts at 6.
  size_t lf = reply.find("\n\n");
  size_t crlf = reply.find("\r\n\r\n");
  if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) return crlf + 4;
  return lf == std::string::npos ? std::string::npos : lf + 2;
}

bool is_form_tag_at(const std::string& text, size_t at) {
  // "<form" needs a following character that ends the name, so "<formula" and a "<form" at the
  // very end of the text do not match.
  if (at + 5 >= text.size() || strncasecmp(text.c_str() + at, "<form", 5) != 0) return false;
  char next = text[at + 5];
  return next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r';
}

// The position just after the ">" that ends the tag starting at `at`, or npos.
size_t tag_end(const std::string& text, size_t at) {
  // A ">" inside a single- or double-quoted value does not end the tag.
  char quote = 0;
  for (size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string::npos;
}

}  // namespace

std::string add_form_tokens(const std::string& reply, const std::string& token) {
  size_t start = page_start(reply);
  if (start == std::string::npos) return reply;
  const std::string field = std::string("<input type=\"hidden\" name=\"") + kFormTokenField +
                            "\" value=\"" + token + "\">";
  std::string out = reply.substr(0, start);
  size_t copied = start;
  // The search starts at the page, so a "<form>" in a header line is never touched.
  for (size_t at = reply.find('<', start); at != std::string::npos; at = reply.find('<', at + 1)) {
    if (!is_form_tag_at(reply, at)) continue;
    size_t end = tag_end(reply, at);
    // A tag that never ends stops the search; the rest is copied unchanged.
    if (end == std::string::npos) break;
    out.append(reply, copied, end - copied);
    out += field;
    copied = end;
    // The next search resumes at the tag's end, past any "<" inside its quoted values.
    at = end - 1;
  }
  out.append(reply, copied, std::string::npos);
  return out;
}

std::vector<std::string> form_fields(const std::string& body) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (;;) {
    size_t amp = body.find('&', from);
    fields.push_back(body.substr(from, amp == std::string::npos ? std::string::npos : amp - from));
    if (amp == std::string::npos) return fields;
    from = amp + 1;
  }
}

bool take_form_token(const std::string& body, std::string* rest, std::string* token) {
  const std::string prefix = std::string(kFormTokenField) + "=";
  std::vector<std::string> kept;
  std::string found;
  int count = 0;
  for (const std::string& field : form_fields(body)) {
    // Compared from position 0 with the "=", so "my_kdl_token=" and "kdl_tokens=" are kept as
    // ordinary fields.
    if (field.compare(0, prefix.size(), prefix) == 0) {
      found = field.substr(prefix.size());
      ++count;
    } else if (!field.empty()) {
      kept.push_back(field);
    }
  }
  // With no token field, or two, both outputs are left as they were.
  if (count != 1) return false;
  rest->clear();
  for (const std::string& field : kept) {
    if (!rest->empty()) *rest += '&';
    *rest += field;
  }
  *token = found;
  return true;
}
