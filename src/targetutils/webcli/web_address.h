// Addresses as the web client handles them: the working directory as the
// base of relative addresses, resolution of a reference against a base
// (the standard algorithm for generic URIs), form and search queries, and
// the printable form of an address (never with a password).
#ifndef KDL_WEBCLI_WEB_ADDRESS_H_
#define KDL_WEBCLI_WEB_ADDRESS_H_

#include <string>
#include <utility>
#include <vector>

using web_form_fields = std::vector<std::pair<std::string, std::string>>;

// The working directory as a file address ending in "/", for example
// "file:///home/ada/". Returns "file:///" when the directory is unknown.
std::string current_directory_url();

// Resolves `reference` against the absolute address `base`. Characters that
// may not stand in an address (spaces, controls, bytes above 127 and
// "\"<>\\^`{|}") are percent-encoded first; "%" is kept as the user wrote it.
// Returns the absolute address.
std::string resolve_address(const std::string& base, const std::string& reference);

// Percent-encodes `text` for a query: letters, digits and "-_.~*" stay,
// a space becomes "+", every other byte "%XX".
std::string query_escape(const std::string& text);

// "name=value&..." with both sides escaped, in the order given.
std::string form_query(const web_form_fields& fields);

// The search query of already escaped keywords: joined by "+".
std::string search_query(const std::vector<std::string>& keywords);

// `address` with its query replaced by `query` and its fragment dropped,
// as a form sent with GET replaces the query of its action address.
std::string with_query(const std::string& address, const std::string& query);

// The scheme of an absolute address in lower case; "" when it has none.
std::string address_scheme(const std::string& address);

// The host (and port) part of an address without user information; "" when
// the address has no authority.
std::string address_host(const std::string& address);

// `address` without the password of its user information
// ("http://ada:secret@host/" becomes "http://ada@host/"): the form used in
// messages, traces and the log.
std::string printable_address(const std::string& address);

// `address` without any user information ("http://ada:secret@host/" becomes
// "http://host/"): the form kept in the persistent cache, so that no
// password is ever written to disk.
std::string address_without_userinfo(const std::string& address);

#endif  // KDL_WEBCLI_WEB_ADDRESS_H_
