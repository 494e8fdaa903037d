// The persistent cache of "-cache": one file per address in a private
// directory (mode 0700), at most 20 MiB in all; the entries used least
// recently go first when a new one does not fit.
//
// An entry file is named after a 64-bit hash of its address
// ("0123456789abcdef.entry") and holds a header of "key value" lines, an
// empty line and the body:
//
//   web-cli cache 1
//   url http://127.0.0.1:8080/index.html
//   etag "1994523561"
//   last-modified Thu, 17 Dec 2026 11:46:14 GMT
//   content-type text/html
//   fresh-until 0
//   length 1234
//
//   <1234 bytes of body>
//
// "fresh-until" is the time (seconds since 1970) up to which the entry may
// be used without asking the server; 0 means that it is validated (with
// If-None-Match / If-Modified-Since) before every use. A damaged entry is
// removed when read.
#ifndef KDL_WEBCLI_WEB_CACHE_H_
#define KDL_WEBCLI_WEB_CACHE_H_

#include <string>

#include "web_sink.h"

struct web_cache_entry {
  std::string url;
  std::string etag;           // "" when the server gave none
  std::string last_modified;  // "" when the server gave none
  std::string content_type;
  long long fresh_until = 0;
  long long length = 0;       // body bytes
  long long body_offset = 0;  // where the body starts in the file (set by lookup)
};

class web_cache {
 public:
  static constexpr long long kDefaultLimit = 20LL * 1024 * 1024;

  explicit web_cache(std::string dir, long long limit = kDefaultLimit);
  web_cache(const web_cache&) = delete;
  web_cache& operator=(const web_cache&) = delete;

  // The directory used when none is named: $XDG_CACHE_HOME/web-cli, else
  // $HOME/.cache/web-cli; "" when neither variable is set.
  static std::string default_dir();

  // Creates the directory (and missing parents) with mode 0700 when needed.
  // Returns false with a reason when it cannot be made or is not private:
  // not a directory, owned by another user, or writable by group or others.
  bool open(std::string* err);
  const std::string& dir() const { return dir_; }

  // Removes every entry.
  void flush();
  // Finds the entry of `url`. Returns false when there is none; a damaged
  // entry is removed.
  bool lookup(const std::string& url, web_cache_entry* entry) const;
  // Copies the body of an entry found by lookup() to `sink` and marks the
  // entry as just used. Returns false on a read error or when the sink
  // refuses the bytes.
  bool serve(const web_cache_entry& entry, web_body_sink* sink) const;
  // Stores `body` under `meta.url` (its length is taken from `body`),
  // replacing any entry, then trims the cache to its limit. A body larger
  // than the limit is not stored. Returns false when nothing was stored.
  bool store(const web_cache_entry& meta, const std::string& body);
  // Rewrites the header of an existing entry (validators and freshness
  // after a "304 Not Modified"), keeping its body. Returns false on failure.
  bool refresh(const web_cache_entry& updated);
  // Removes the entry of `url`, if any.
  void remove(const std::string& url);

  long long limit() const { return limit_; }

 private:
  std::string path_for(const std::string& url) const;
  bool write_entry(const web_cache_entry& meta, const char* body, size_t size);
  void trim();

  std::string dir_;
  long long limit_;
};

// Reads an answer's caching headers. Returns false when the answer may not
// be stored ("Cache-Control: no-store"); otherwise sets `*fresh_until` from
// "Cache-Control: max-age" (less "Age") or "Expires", and to 0 (validate
// before each use) when neither gives a time or "no-cache" is present.
bool web_cache_freshness(const std::string& cache_control, const std::string& pragma,
                         const std::string& expires, const std::string& age, long long now,
                         long long* fresh_until);

#endif  // KDL_WEBCLI_WEB_CACHE_H_
