/*
 * Runs one command-line web request end to end. run_web_cli brackets a session with libcurl's
 * global setup and cleanup. session::run prepares the cache, output and log, applies the rules to
 * the address, checks its scheme and dispatches to one run_* method per request method. These
 * build exchanges with exchange_for and send them through send, which may retry once with
 * credentials. judge turns each answer into an outcome, and finish logs it, closes the output and
 * picks the exit status. Document bytes pass through sinks: output_sink writes or counts them, and
 * copy_sink in front of it keeps a copy for the cache.
 */
#include "web_session.h"

#include <curl/curl.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "unique_fd.h"
#include "web_address.h"
#include "web_cache.h"
#include "web_log.h"
#include "web_prompt.h"
#include "web_rules.h"
#include "web_transfer.h"

// The pseudo-address logged for the built-in help and used in its error message.
const char kWebHelpAddress[] = "web-cli:help";

namespace {

// Exit status for every failure; finish returns 0 only for a 2xx status.
const int kFailureExit = 255;
const char kFormType[] = "application/x-www-form-urlencoded";

// setup_cache picks the mode from the option flags. kNormal serves fresh copies from the cache.
// kValidate always asks the server, conditionally when the copy has validators. kEndValidate also
// sends "Cache-Control: max-age=0". kNoCache sends no-cache headers and skips the conditional
// request.
enum class reload_mode { kNormal, kValidate, kEndValidate, kNoCache };

// What the end of a run is decided on.
struct outcome {
  // -1 never falls in 200..299, so an outcome without an answer always gives the failure exit.
  long status = -1;     // the answer's status; -1 when there was none
  std::string message;  // error text shown at the end (ends in "\n"), or ""
  // Bytes the output sink counted, or for HEAD the announced length; -1 when unknown.
  long long content_length = -1;
};

// The document's destination: the output stream, or a counter that drops
// the bytes ("-cl"). Every piece is flushed at once.
class output_sink : public web_body_sink {
 public:
  output_sink(FILE* out, bool count_only) : out_(out), count_only_(count_only) {}
  // The count grows even when writing fails. Flushing each piece keeps the output whole up to the
  // last piece delivered.
  bool put(const char* data, size_t size) override {
    counted_ += static_cast<long long>(size);
    if (count_only_) return true;
    return fwrite(data, 1, size, out_) == size && fflush(out_) == 0;
  }
  long long counted() const { return counted_; }

 private:
  FILE* out_;
  bool count_only_;
  // Wide enough for documents past 2 GiB on 32-bit targets too.
  long long counted_ = 0;
};

// Keeps a copy of what passes on to `next`, up to `limit` bytes (for the
// cache); past the limit the copy is dropped.
class copy_sink : public web_body_sink {
 public:
  copy_sink(web_body_sink* next, long long limit) : next_(next), limit_(limit) {}
  // Example with limit 10: a 6-byte piece is copied. A second 6-byte piece makes 12 > 10, so the
  // copy is freed and nothing more is copied, while every piece still reaches next_. complete()
  // then reports false and the answer is not stored.
  bool put(const char* data, size_t size) override {
    if (!too_big_) {
      if (static_cast<long long>(copy_.size() + size) > limit_) {
        too_big_ = true;
        copy_.clear();
        copy_.shrink_to_fit();
      } else {
        copy_.append(data, size);
      }
    }
    // The next sink's result is passed back, so a write failure still stops the transfer.
    return next_->put(data, size);
  }
  bool complete() const { return !too_big_; }
  const std::string& copy() const { return copy_; }

 private:
  web_body_sink* next_;
  long long limit_;
  std::string copy_;
  bool too_big_ = false;
};

// Collects the whole body in memory, for the answers whose body must follow the header lines in
// the output.
class memory_sink : public web_body_sink {
 public:
  bool put(const char* data, size_t size) override {
    bytes.append(data, size);
    return true;
  }
  std::string bytes;
};

// Writes into the temporary file that holds a PUT's document; the caller flushes and checks it.
class file_sink : public web_body_sink {
 public:
  explicit file_sink(FILE* f) : f_(f) {}
  bool put(const char* data, size_t size) override { return fwrite(data, 1, size, f_) == size; }

 private:
  FILE* f_;
};

// A challenge of a "WWW-Authenticate" header that we can answer.
struct challenge {
  // 0 means no usable challenge was found.
  unsigned long scheme = 0;  // CURLAUTH_BASIC or CURLAUTH_DIGEST
  std::string realm;
};

// The realm parameter of one challenge; false when there is none.
bool realm_of(const std::string& value, std::string* realm) {
  // Each '=' is tested for "realm" just before it, skipping spaces. The word must follow the
  // start, a space or a comma, so "xrealm" does not match. Quoted values undo backslash escapes:
  // `Digest realm="a\"b", nonce="n"` gives a"b. Unquoted ones end at a comma or space: `Basic
  // realm=site, charset=x` gives site.
  size_t pos = 0;
  while ((pos = value.find('=', pos)) != std::string::npos) {
    size_t b = pos;
    while (b > 0 && value[b - 1] == ' ') --b;
    if (b >= 5 && strncasecmp(value.c_str() + b - 5, "realm", 5) == 0 &&
        (b == 5 || value[b - 6] == ' ' || value[b - 6] == ',')) {
      size_t v = value.find_first_not_of(' ', pos + 1);
      realm->clear();
      if (v != std::string::npos && value[v] == '"') {
        for (size_t i = v + 1; i < value.size() && value[i] != '"'; ++i) {
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          *realm += value[i];
        }
      } else if (v != std::string::npos) {
        size_t end = value.find_first_of(", ", v);
        *realm = value.substr(v, end == std::string::npos ? std::string::npos : end - v);
      }
      // A realm that is present but empty still counts as found.
      return true;
    }
    ++pos;
  }
  return false;
}

// The challenge to answer: Digest before Basic, as it keeps the password
// off the wire.
bool find_challenge(const web_response& r, challenge* c) {
  challenge basic, digest;
  // Only the first Digest and the first Basic challenge are kept; a challenge without a realm is
  // skipped.
  for (const std::string& value : r.all_headers("WWW-Authenticate")) {
    std::string realm;
    if (!realm_of(value, &realm)) continue;
    if (strncasecmp(value.c_str(), "Digest ", 7) == 0 && digest.scheme == 0)
      digest = {CURLAUTH_DIGEST, realm};
    else if (strncasecmp(value.c_str(), "Basic ", 6) == 0 && basic.scheme == 0)
      basic = {CURLAUTH_BASIC, realm};
  }
  *c = digest.scheme != 0 ? digest : basic;
  return c->scheme != 0;
}

bool is_http(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

bool is_fetchable(const std::string& scheme) {
  for (const char* s : {"http", "https", "ftp", "ftps", "file", "gopher", "gophers"})
    if (scheme == s) return true;
  return false;
}

bool is_writable(const std::string& scheme) {
  for (const char* s : {"http", "https", "ftp", "ftps", "file"})
    if (scheme == s) return true;
  return false;
}

// The file transfer reads a directory as an empty document and calls that
// a success; a directory is no document.
bool is_local_directory(const std::string& address) {
  // The address is parsed with libcurl's URL API and its path is percent-decoded before stat; an
  // address that cannot be parsed counts as no directory.
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  char* path = nullptr;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) != CURLUE_OK)
    return false;
  // owned_path frees libcurl's string on the return below.
  std::unique_ptr<char, void (*)(void*)> owned_path(path, curl_free);
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

class session {
 public:
  // trace_ is declared before client_, so it is constructed first and client_ gets a pointer to a
  // live object.
  session(const web_cli_options& opts, const std::string& help)
      : opts_(opts), help_(help), client_(&trace_) {}
  int run();

 private:
  void alert(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  bool quiet() const { return (opts_.flags & kWebQuiet) != 0; }
  bool counting() const { return (opts_.flags & kWebCountLength) != 0; }
  void setup_cache();
  void open_output();
  void open_log();
  int start_failed();
  int finish(const outcome& o, const char* method, const std::string& address);

  // The parts of every exchange that the options fix.
  web_exchange exchange_for(const std::string& url, const std::string& method,
                            const std::string& proxy, web_body_sink* sink) const;
  web_response send(web_exchange* ex);
  outcome judge(const web_response& r, const std::string& address) const;
  std::optional<web_rules::outcome> translate(const std::string& address);

  outcome load_stdin();
  outcome load_help();
  outcome get(const std::string& url, const std::string& proxy);
  outcome head_or_options(const std::string& url, const std::string& method,
                          const std::string& proxy);
  outcome put(const std::string& source, const web_rules::outcome& dest,
              const std::string& source_proxy);
  outcome serve_cached(const web_cache_entry& entry, const std::string& address);

  // One per method: checks what the method needs, runs it on the translated
  // address `t` and returns the exit status. `method` is its name on the wire.
  int run_get(const web_rules::outcome& t, const char* method);
  int run_head(const web_rules::outcome& t, const char* method);
  int run_post(const web_rules::outcome& t, const char* method);
  int run_put(const web_rules::outcome& t, const char* method);
  int run_delete(const web_rules::outcome& t, const char* method);
  int run_options(const web_rules::outcome& t, const char* method);
  int run_trace(const web_rules::outcome& t, const char* method);
  std::string address_with_query(const std::string& address) const;
  int refuse_method();
  web_response send_unfollowed(const web_rules::outcome& t, const char* method);

  // opts_ and help_ are references, so the caller's objects must outlive the session.
  const web_cli_options& opts_;
  const std::string& help_;
  web_trace trace_;
  web_client client_;
  web_rules rules_;
  web_log log_;
  // Null when no cache is in use or it could not be opened; every use of the cache checks it.
  std::unique_ptr<web_cache> cache_;
  reload_mode reload_ = reload_mode::kNormal;
  // Closed by finish or start_failed, or when the session ends.
  unique_file output_file_;  // the file of "-o", while it is open
  FILE* out_ = stdout;       // output_file_ or standard output
  // Created by open_output. Everything that writes the document needs it, so open_output must run
  // before any load or request.
  std::unique_ptr<output_sink> sink_;
};

void session::alert(const char* fmt, ...) {
  // Alerts go to standard output, and quiet suppresses all of them, the final error messages
  // included.
  if (quiet()) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stdout, fmt, ap);
  va_end(ap);
  fflush(stdout);
}

void session::setup_cache() {
  // Only the first flag that is set takes effect, in the order validate, end-validate, no-cache.
  if (opts_.flags & kWebValidate)
    reload_ = reload_mode::kValidate;
  else if (opts_.flags & kWebEndValidate)
    reload_ = reload_mode::kEndValidate;
  else if (opts_.flags & kWebNoCache)
    reload_ = reload_mode::kNoCache;
  if (!opts_.cache) return;
  std::string dir = opts_.has_cache_root ? opts_.cache_root : web_cache::default_dir();
  cache_ = std::make_unique<web_cache>(dir);
  std::string err;
  // A cache that cannot be opened is dropped rather than failing the run.
  if (!cache_->open(&err)) {
    // The cache only saves work: without it every answer comes from the
    // server, which is still right.
    trace_.line('c', "cache not used: %s", err.c_str());
    cache_.reset();
    return;
  }
  trace_.line('c', "cache in %s", dir.c_str());
  if (opts_.flush) {
    cache_->flush();
    trace_.line('c', "cache emptied");
  }
}

void session::open_output() {
  if (opts_.has_output) {
    // If the output file cannot be opened, out_ stays standard output and the document goes there.
    output_file_.reset(fopen(opts_.output_file.c_str(), "wbe"));
    if (output_file_)
      out_ = output_file_.get();
    else
      alert("Can't open `%s'\\n", opts_.output_file.c_str());
  }
  sink_ = std::make_unique<output_sink>(out_, counting());
}

void session::open_log() {
  if (!opts_.has_log) return;
  std::string err;
  if (!log_.open(opts_.log_file, &err)) trace_.line('a', "no log: %s", err.c_str());
}

// Ends the run without a log record, with the output file closed and the exit status 255.
int session::start_failed() {
  alert("Sorry, can't access resource\n");
  output_file_.reset();
  out_ = stdout;
  return kFailureExit;
}

int session::finish(const outcome& o, const char* method, const std::string& address) {
  log_.record(method, address, o.status);
  log_.close();
  // Example: 204 gives 0, while 304, 404 and -1 (no answer) give 255.
  int code = o.status >= 200 && o.status <= 299 ? 0 : kFailureExit;
  if (output_file_) {
    // The data was flushed piece by piece; a failure here still means a
    // document that may not be whole.
    if (fclose(output_file_.release()) != 0 && code == 0) {
      alert("Error: %s: %s\n", opts_.output_file.c_str(), strerror(errno));
      code = kFailureExit;
    }
    out_ = stdout;
  }
  // A 2xx status other than 200 prints nothing, and the content length is reported only in count
  // mode for status 200.
  if (code == 0 && o.status == 200) {
    if (counting()) alert("Content Length found to be %lld\n", o.content_length);
  } else if (!o.message.empty()) {
    alert("%s", o.message.c_str());
  }
  return code;
}

web_exchange session::exchange_for(const std::string& url, const std::string& method,
                                   const std::string& proxy, web_body_sink* sink) const {
  web_exchange ex;
  ex.url = url;
  ex.method = method;
  ex.accept = opts_.to_type;
  // decode is off when the source option asks for the document as sent.
  ex.decode = !opts_.source;
  ex.proxy = proxy;
  ex.idle_timeout_ms = opts_.timeout_ms;
  ex.blocking = opts_.single;
  ex.sink = sink;
  // A negative max_forwards sends no Max-Forwards header.
  if (opts_.max_forwards >= 0)
    ex.headers.push_back("Max-Forwards: " + std::to_string(opts_.max_forwards));
  return ex;
}

// Sends the exchange; when the server asks for credentials of a realm, the
// ones given for that realm answer, or else the person at the terminal.
web_response session::send(web_exchange* ex) {
  web_response r = client_.perform(*ex);
  challenge c;
  // These answers are returned unchanged: a failed transfer, any status other than 401, and a 401
  // with no Basic or Digest challenge that carries a realm. There is at most one retry. After
  // credentials are set, auth_scheme is non-zero, so a later 401 on the same exchange is returned
  // as it is.
  if (r.failed || r.status != 401 || ex->auth_scheme != 0 || !find_challenge(r, &c)) return r;
  trace_.line('h', "credentials asked for realm \"%s\"", c.realm.c_str());
  // Given credentials answer only the realm they were given for. Otherwise the person is asked,
  // but only in interactive mode and when not quiet.
  if (opts_.auth.has_realm && opts_.auth.realm == c.realm) {
    trace_.line('h', "answering with the credentials given for the realm");
    ex->user = opts_.auth.user;
    ex->password = opts_.auth.password;
  } else if (opts_.interactive && !quiet()) {
    // If the prompt fails, the 401 answer stands and is judged as an error.
    if (!prompt_credentials(c.realm, address_host(r.effective_url), &ex->user, &ex->password))
      return r;
  } else {
    return r;
  }
  ex->auth_scheme = c.scheme;
  return client_.perform(*ex);
}

outcome session::judge(const web_response& r, const std::string& address) const {
  outcome o;
  // Messages show the address through printable_address, as the log does.
  std::string shown = printable_address(address);
  if (r.failed) {
    if (r.timed_out)
      o.message =
          "Error: " + shown + ": no answer within " + std::to_string(opts_.timeout_ms) + " ms\n";
    else
      o.message = "Error: " + shown + ": " + r.error + "\n";
    return o;
  }
  o.status = r.status;
  // The count covers everything written to the output sink during the run.
  o.content_length = sink_->counted();
  // Example: status 404 with reason "Not Found" gives "Error 404 Not Found: ADDRESS\n"; an empty
  // reason gives "Error 404: ADDRESS\n".
  if (r.status < 200 || r.status > 299) {
    o.message = "Error " + std::to_string(r.status) + (r.reason.empty() ? "" : " " + r.reason) +
                ": " + shown + "\n";
  }
  return o;
}

std::optional<web_rules::outcome> session::translate(const std::string& address) {
  web_rules::outcome t = rules_.translate(address);
  for (const std::string& step : t.steps) trace_.line('r', "rule %s", step.c_str());
  // A refused address gives no outcome; the caller reports the refusal itself.
  if (t.refused) return std::nullopt;
  if (t.address != address)
    trace_.line('r', "address now %s", printable_address(t.address).c_str());
  return t;
}

outcome session::load_stdin() {
  outcome o;
  // Reads 64 KiB at a time; a read interrupted by a signal is retried.
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      o.message = std::string("Error: standard input: ") + strerror(errno) + "\n";
      return o;
    }
    if (n == 0) break;
    if (!sink_->put(buf, static_cast<size_t>(n))) {
      o.message = "Error: standard input: Failure writing output to destination\n";
      return o;
    }
  }
  // Reading standard input to its end counts as a 200 answer, so finish treats it as a successful
  // transfer.
  o.status = 200;
  o.content_length = sink_->counted();
  return o;
}

outcome session::load_help() {
  outcome o;
  if (!sink_->put(help_.data(), help_.size())) {
    o.message =
        std::string("Error: ") + kWebHelpAddress + ": Failure writing output to destination\n";
    return o;
  }
  o.status = 200;
  o.content_length = sink_->counted();
  return o;
}

outcome session::serve_cached(const web_cache_entry& entry, const std::string& address) {
  outcome o;
  if (!cache_->serve(entry, sink_.get())) {
    o.message = "Error: " + printable_address(address) + ": the cached copy cannot be delivered\n";
    return o;
  }
  o.status = 200;
  o.content_length = sink_->counted();
  return o;
}

outcome session::get(const std::string& url, const std::string& proxy) {
  // The cache knows the address without its user information: a password
  // written in the address is never stored.
  const std::string cache_key = address_without_userinfo(url);
  web_cache_entry entry;
  // The lookup happens whenever a cache is open, whatever the reload mode; the mode decides below
  // how the entry is used.
  bool cached = cache_ && cache_->lookup(cache_key, &entry);
  long long now = time(nullptr);
  // Only kNormal serves without asking the server, and only while fresh_until is later than now.
  if (cached && reload_ == reload_mode::kNormal && entry.fresh_until > now) {
    trace_.line('c', "fresh copy served from the cache");
    return serve_cached(entry, url);
  }
  // The copy_sink is built even without a cache but is then not used. With a cache, bytes go
  // through it to the output sink.
  copy_sink copy(sink_.get(), cache_ ? cache_->limit() : 0);
  web_body_sink* sink = cache_ ? static_cast<web_body_sink*>(&copy) : sink_.get();
  web_exchange ex = exchange_for(url, "GET", proxy, sink);
  // Validation needs a cached entry with an ETag or a Last-Modified value, and it is never done in
  // no-cache mode.
  bool conditional = cached && reload_ != reload_mode::kNoCache &&
                     (!entry.etag.empty() || !entry.last_modified.empty());
  if (conditional) {
    trace_.line('c', "validating the cached copy");
    if (!entry.etag.empty()) ex.conditions.push_back("If-None-Match: " + entry.etag);
    if (!entry.last_modified.empty())
      ex.conditions.push_back("If-Modified-Since: " + entry.last_modified);
  }
  if (reload_ == reload_mode::kEndValidate) ex.headers.push_back("Cache-Control: max-age=0");
  if (reload_ == reload_mode::kNoCache) {
    ex.headers.push_back("Cache-Control: no-cache");
    ex.headers.push_back("Pragma: no-cache");
  }
  web_response r = send(&ex);
  // A 304 is handled only for a request that was conditional.
  if (!r.failed && r.status == 304 && conditional) {
    // The cached copy is used only when no redirection took place, since it belongs to url alone.
    if (r.effective_url == url) {
      trace_.line('c', "cached copy still valid");
      long long fresh = 0;
      // Freshness and validators are updated only when web_cache_freshness yields a new freshness
      // time; the copy is served either way.
      if (web_cache_freshness(r.header("Cache-Control"), r.header("Pragma"), r.header("Expires"),
                              r.header("Age"), now, &fresh)) {
        entry.fresh_until = fresh;
        if (!r.header("ETag").empty()) entry.etag = r.header("ETag");
        if (!r.header("Last-Modified").empty()) entry.last_modified = r.header("Last-Modified");
        cache_->refresh(entry);
      }
      return serve_cached(entry, url);
    }
    // A redirection answered the validation: the copy belongs to another
    // address, so ask again without it.
    ex.conditions.clear();
    // The resend uses the same exchange, so it keeps the copy_sink and any credentials the first
    // send set.
    r = send(&ex);
  }
  // An answer is stored only when it is a 200 from url itself, its body fit within the cache limit
  // and its freshness can be computed. The key has no user information.
  if (cache_ && !r.failed && r.status == 200 && copy.complete() && r.effective_url == url) {
    web_cache_entry fresh;
    fresh.url = cache_key;
    fresh.etag = r.header("ETag");
    fresh.last_modified = r.header("Last-Modified");
    fresh.content_type = r.header("Content-Type");
    if (web_cache_freshness(r.header("Cache-Control"), r.header("Pragma"), r.header("Expires"),
                            r.header("Age"), now, &fresh.fresh_until)) {
      bool stored = cache_->store(fresh, copy.copy());
      trace_.line('c', stored ? "answer stored in the cache" : "answer not stored");
    }
  }
  return judge(r, url);
}

// HEAD and OPTIONS answer mostly with header lines: those are the document.
outcome session::head_or_options(const std::string& url, const std::string& method,
                                 const std::string& proxy) {
  memory_sink body;
  web_exchange ex = exchange_for(url, method, proxy, &body);
  // HEAD follows redirections; OPTIONS does not.
  ex.follow_redirects = method == "HEAD";
  web_response r = send(&ex);
  bool success = !r.failed && r.status >= 200 && r.status <= 299;
  // The header block and then the body are written only on success and outside count mode, so in
  // count mode nothing reaches the output.
  if (success && !counting() &&
      (!sink_->put(r.header_block.data(), r.header_block.size()) ||
       !sink_->put(body.bytes.data(), body.bytes.size()))) {
    // A failed write turns the answer into a failure, so judge reports it.
    r.failed = true;
    r.error = "Failure writing output to destination";
  }
  outcome o = judge(r, url);
  // The length counted is the body's; a HEAD answer has none, so the
  // length the server announces stands for it (-1 when it gives none).
  o.content_length = static_cast<long long>(body.bytes.size());
  if (method == "HEAD") {
    std::string length = r.header("Content-Length");
    // Example: "Content-Length: 1234" gives 1234; no such header gives -1.
    o.content_length = length.empty() ? -1 : strtoll(length.c_str(), nullptr, 10);
  }
  return o;
}

outcome session::put(const std::string& source, const web_rules::outcome& dest,
                     const std::string& source_proxy) {
  outcome o;
  // The source document is first fetched whole into a temporary file, so its size is known before
  // the upload starts.
  unique_file doc(tmpfile());
  if (!doc) {
    o.message = std::string("Error: no temporary file for the document: ") + strerror(errno) + "\n";
    return o;
  }
  file_sink keep(doc.get());
  web_exchange fetch = exchange_for(source, "GET", source_proxy, &keep);
  web_response got = send(&fetch);
  // fflush pushes the buffered bytes into the file before its size is taken with ftello.
  if (got.failed || got.status < 200 || got.status > 299 || fflush(doc.get()) != 0) {
    outcome bad = judge(got, source);
    // A 2xx fetch gets here only through a failed flush, where judge gives no message.
    if (bad.message.empty()) bad.message = "Error: " + printable_address(source) + ": not read\n";
    // -1 makes the run fail and logs -1, even when the source answered.
    bad.status = -1;
    return bad;
  }
  web_exchange ex = exchange_for(dest.address, "PUT", dest.proxy, sink_.get());
  ex.follow_redirects = false;
  ex.upload = doc.get();
  // After the writes the file position is at the end, so ftello gives the document's length.
  ex.upload_size = ftello(doc.get());
  // A content type given on the command line wins over the one the source sent.
  std::string type = opts_.has_from ? opts_.from_type : got.header("Content-Type");
  if (!type.empty()) ex.headers.push_back("Content-Type: " + type);
  web_response r = send(&ex);
  // Any exchange with the destination that does not fail drops its cache entry, whatever the
  // status.
  if (cache_ && !r.failed) cache_->remove(dest.address);
  return judge(r, dest.address);
}

int session::run() {
  if (opts_.trace) trace_.enable(opts_.trace_letters);
  trace_.line('a', "%s, event timeout %ld ms, %s mode", web_client::agent().c_str(),
              opts_.timeout_ms, opts_.single ? "blocking" : "event loop");
  // Order matters: the output sink must exist before the stdin or help document is written, and
  // the log must be open before finish records it.
  setup_cache();
  open_output();
  open_log();
  // Standard input is handled before the rules are read and before the client is checked.
  if (opts_.flags & kWebFromStdin) return finish(load_stdin(), "GET", "-");
  if (opts_.has_rules) {
    std::string err;
    // If the rules cannot be loaded, the run goes on with no rules, because a failed load keeps
    // none.
    if (!rules_.load(opts_.rules_file, &err)) {
      trace_.line('r', "%s", err.c_str());
      alert("Can't access rules\n");
    }
  }
  if (!client_.ok()) return start_failed();
  if (opts_.help) return finish(load_help(), "GET", kWebHelpAddress);
  // An address that was given but is empty is reported; one never given fails without a message
  // below.
  if (opts_.address_given && opts_.address.empty()) {
    alert("Error: the address is empty\n");
    return start_failed();
  }
  if (opts_.address.empty()) return start_failed();

  const char* method = web_method_name(opts_.method);
  std::optional<web_rules::outcome> t = translate(opts_.address);
  if (!t) {
    outcome refused;
    refused.message = "Error: " + printable_address(opts_.address) + ": refused by the rules\n";
    return finish(refused, method, opts_.address);
  }
  // From here on the translated address is used; the original appears only in the refusal message.
  const std::string& address = t->address;
  std::string scheme = address_scheme(address);
  trace_.line('a', "%s %s", method, printable_address(address).c_str());
  if (!is_fetchable(scheme)) return start_failed();
  // GET and HEAD read the address, and PUT reads it as the source, so for these a local directory
  // is refused up front.
  bool reads_address = opts_.method == web_method::kGet || opts_.method == web_method::kHead ||
                       opts_.method == web_method::kPut;
  if (scheme == "file" && reads_address && is_local_directory(address)) {
    outcome o;
    o.message = "Error: " + printable_address(address) + ": is a directory\n";
    return finish(o, method, address);
  }

  switch (opts_.method) {
    case web_method::kGet:
      return run_get(*t, method);
    case web_method::kHead:
      return run_head(*t, method);
    case web_method::kPost:
      return run_post(*t, method);
    case web_method::kPut:
      return run_put(*t, method);
    case web_method::kDelete:
      return run_delete(*t, method);
    case web_method::kOptions:
      return run_options(*t, method);
    case web_method::kTrace:
      return run_trace(*t, method);
  }
  // Reached only for a method value outside the listed ones.
  return refuse_method();
}

// GET and HEAD carry form fields or keywords in the query.
std::string session::address_with_query(const std::string& address) const {
  // Form fields take precedence; keywords are used only when there are no fields.
  if (!opts_.fields.empty()) return with_query(address, form_query(opts_.fields));
  if (!opts_.keywords.empty()) return with_query(address, search_query(opts_.keywords));
  return address;
}

int session::refuse_method() {
  alert("Don't know this method\n");
  return start_failed();
}

int session::run_get(const web_rules::outcome& t, const char* method) {
  // The query goes only into the request; the log records the address without it.
  return finish(get(address_with_query(t.address), t.proxy), method, t.address);
}

int session::run_head(const web_rules::outcome& t, const char* method) {
  return finish(head_or_options(address_with_query(t.address), "HEAD", t.proxy), method, t.address);
}

int session::run_post(const web_rules::outcome& t, const char* method) {
  // POST needs form fields, which make up its body, and works only over http or https.
  if (opts_.fields.empty()) {
    alert("Nothing to post to this address\n");
    return start_failed();
  }
  if (!is_http(address_scheme(t.address))) return refuse_method();
  std::string body = form_query(opts_.fields);
  web_exchange ex = exchange_for(t.address, "POST", t.proxy, sink_.get());
  ex.post_body = &body;
  ex.post_type = kFormType;
  web_response r = send(&ex);
  if (cache_ && !r.failed) cache_->remove(t.address);
  return finish(judge(r, t.address), method, t.address);
}

int session::run_put(const web_rules::outcome& t, const char* method) {
  // PUT needs a destination, which goes through the rules separately and must have a writable
  // scheme. The fetch of the source uses the source's proxy.
  if (opts_.dest.empty()) return start_failed();
  std::optional<web_rules::outcome> d = translate(opts_.dest);
  if (!d) {
    outcome refused;
    refused.message = "Error: " + printable_address(opts_.dest) + ": refused by the rules\n";
    return finish(refused, method, opts_.dest);
  }
  if (!is_writable(address_scheme(d->address))) return refuse_method();
  return finish(put(t.address, *d, t.proxy), method, d->address);
}

int session::run_delete(const web_rules::outcome& t, const char* method) {
  if (!is_http(address_scheme(t.address))) return refuse_method();
  web_response r = send_unfollowed(t, method);
  // DELETE drops the cached copy of the address after any answer that is not a failed transfer.
  if (cache_ && !r.failed) cache_->remove(t.address);
  return finish(judge(r, t.address), method, t.address);
}

int session::run_options(const web_rules::outcome& t, const char* method) {
  if (!is_http(address_scheme(t.address))) return refuse_method();
  return finish(head_or_options(t.address, method, t.proxy), method, t.address);
}

int session::run_trace(const web_rules::outcome& t, const char* method) {
  if (!is_http(address_scheme(t.address))) return refuse_method();
  return finish(judge(send_unfollowed(t, method), t.address), method, t.address);
}

// DELETE and TRACE: the answer goes to the output as it is, redirections
// included.
web_response session::send_unfollowed(const web_rules::outcome& t, const char* method) {
  web_exchange ex = exchange_for(t.address, method, t.proxy, sink_.get());
  ex.follow_redirects = false;
  return send(&ex);
}

}  // namespace

int run_web_cli(const web_cli_options& opts, const std::string& help_document) {
  // The session lives in its own block, so everything it holds is released before
  // curl_global_cleanup.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int code;
  {
    session s(opts, help_document);
    code = s.run();
  }
  curl_global_cleanup();
  return code;
}
