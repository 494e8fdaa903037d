// Secrets as text: random ones from the system's random source, their
// SHA-256 digests (what is kept on disk instead of the secret), and a
// comparison whose time does not depend on where two texts differ.
#ifndef KDL_CLIENTS_SECRET_TEXT_H_
#define KDL_CLIENTS_SECRET_TEXT_H_

#include <string>

// `bytes` random bytes from getrandom(2) as lower-case hex. False, with
// `*err` set, when the random source fails.
bool random_hex(size_t bytes, std::string* out, std::string* err);

// The SHA-256 digest of `text` as 64 lower-case hex digits.
std::string sha256_hex(const std::string& text);

// True when `a` and `b` are equal; for texts of the same length it takes the
// same time wherever they differ.
bool same_secret(const std::string& a, const std::string& b);

#endif  // KDL_CLIENTS_SECRET_TEXT_H_
