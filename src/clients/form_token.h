// The per-session token that every form of a page served to another machine
// carries: put into the engine's pages on their way to the browser, and taken
// out of a post on its way to the engine (the engine refuses posts naming a
// field its page does not have, so it never sees the token).
#ifndef KDL_CLIENTS_FORM_TOKEN_H_
#define KDL_CLIENTS_FORM_TOKEN_H_

#include <string>
#include <vector>

// The name of the hidden field that carries the token.
extern const char kFormTokenField[];

// `reply` (header lines, an empty line, the page) with a hidden field named
// kFormTokenField holding `token` added right after the start tag of every
// form of the page ("<form" in any case, followed by a space or ">"; quoted
// attribute values may hold ">"). The header lines are left as they are; a
// reply without an empty line after its header lines is returned unchanged.
// `token` must need no HTML escaping (letters and digits).
std::string add_form_tokens(const std::string& reply, const std::string& token);

// The fields of the URL-encoded post `body` ("name=value" each, still
// encoded), in their order: the pieces between its "&"s, empty ones too.
std::vector<std::string> form_fields(const std::string& body);

// Takes the kFormTokenField field out of the URL-encoded post `body`: on
// success `*rest` holds the body without it (the other fields in their order,
// joined by "&") and `*token` its value (still encoded). False, with both
// left alone, when the body holds the field not exactly once.
bool take_form_token(const std::string& body, std::string* rest, std::string* token);

#endif  // KDL_CLIENTS_FORM_TOKEN_H_
