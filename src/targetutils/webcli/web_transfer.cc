/*
 * Runs one request through libcurl for web_client. perform sets up a web_exchange_state that the
 * header, body, upload, seek and progress callbacks all share, and configure loads every option
 * and the header list onto the one reused easy handle. Either curl_easy_perform or run_event_loop
 * then drives the transfer. on_header rebuilds the response's status, reason and headers at each
 * status line, so only the last answer survives, and on_body passes only wanted bodies to the
 * sink. touch() records activity and both the progress callback and the event loop check idle
 * time; perform finally fills the failure, timeout and effective address fields.
 */
#include "web_transfer.h"

#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>

// Sent as part of the User-Agent built by agent().
const char kWebCliVersion[] = "5.4.0";

namespace {

// Protocols an address may name. Redirections may not lead to local
// files: a server must not make us read this machine's files.
const char kProtocols[] = "http,https,ftp,ftps,file,gopher,gophers";
const char kRedirectProtocols[] = "http,https,ftp,ftps";
// Any content coding is welcome, at a low preference; the ones the library
// knows are undone on the way in.
const char kAcceptEncoding[] = "*;q=0.3";
// Limits how many Location hops libcurl follows when follow_redirects is on.
const long kMaxRedirects = 10;
// Fewer, larger reads and writes: the transfer of a big file is bound by the
// number of calls per byte (1 MiB took a 1 GiB download from 1.17-1.35 times
// the curl tool's time to 0.79-0.96 on loopback).
const long kBufferSize = 1024 * 1024;

// Monotonic time, so idle timing is not moved by changes to the wall clock.
long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Strips spaces, tabs, CR and LF at both ends; an all-blank string returns "" before any length is
// computed from npos.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Compares only the first strlen(prefix) bytes, so `text` need not be NUL-terminated, as the raw
// header buffers given by libcurl are not.
bool starts_with_nocase(const char* text, size_t size, const char* prefix) {
  size_t n = strlen(prefix);
  return size >= n && strncasecmp(text, prefix, n) == 0;
}

}  // namespace

// Everything the callbacks of one exchange share.
struct web_exchange_state {
  const web_exchange* exchange = nullptr;
  web_response* response = nullptr;
  const web_trace* trace = nullptr;
  bool http_answer = false;  // a status line was seen for the answer being read
  // Monotonic time of the last sign of life: any callback, or a change in the progress counters.
  long long last_activity = 0;
  bool timed_out = false;
  bool sink_failed = false;
  // Counters from the previous progress call; only a change counts as activity, since libcurl also
  // calls the progress function while nothing moves.
  curl_off_t last_down = 0, last_up = 0;
  // Filled by libcurl through CURLOPT_ERRORBUFFER; it starts empty so perform can tell whether
  // libcurl wrote a message.
  char error[CURL_ERROR_SIZE] = "";

  void touch() { last_activity = now_ms(); }
  long long idle_ms() const { return now_ms() - last_activity; }
  // Not const: reaching the limit also records timed_out, so perform can report why the transfer
  // stopped.
  bool idle_too_long() {
    if (idle_ms() < exchange->idle_timeout_ms) return false;
    timed_out = true;
    return true;
  }
  // Bodies of redirections, refusals and errors are not the document.
  bool body_wanted() const {
    // Before any status line (file, ftp and other non-HTTP transfers) every body is wanted; after
    // "HTTP/1.1 404 Not Found" the body is dropped.
    return !http_answer || (response->status >= 200 && response->status < 300);
  }
};

namespace {

// Called for each header line, the status line and the blank line that ends each answer included.
// Returning fewer bytes than given would abort the transfer, so it always returns `bytes`.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<web_exchange_state*>(user);
  size_t bytes = size * count;
  st->touch();
  web_response* r = st->response;
  std::string line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (starts_with_nocase(data, bytes, "HTTP/")) {
    // A new answer (after a redirection, an interim 100 or a refusal).
    st->http_answer = true;
    r->header_block.clear();
    r->headers.clear();
    size_t sp = line.find(' ');
    // For "HTTP/1.1 404 Not Found": status 404, reason "Not Found". "HTTP/2 200" has no second
    // space, so the reason is "". A line with no space gives status 0.
    r->status = sp == std::string::npos ? 0 : strtol(line.c_str() + sp + 1, nullptr, 10);
    size_t sp2 = sp == std::string::npos ? sp : line.find(' ', sp + 1);
    r->reason = sp2 == std::string::npos ? "" : trim(line.substr(sp2 + 1));
  } else {
    // Lines without a colon, such as the blank end-of-headers line, go only into header_block.
    size_t colon = line.find(':');
    if (colon != std::string::npos)
      r->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  r->header_block += line + "\n";
  return bytes;
}

// Unwanted bodies and a missing sink are swallowed by returning the full count, so the transfer
// still completes. Returning 0 when the sink refuses makes libcurl stop with a write error, and
// sink_failed marks the response failed.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<web_exchange_state*>(user);
  size_t bytes = size * count;
  st->touch();
  if (!st->body_wanted() || st->exchange->sink == nullptr) return bytes;
  if (!st->exchange->sink->put(data, bytes)) {
    st->sink_failed = true;
    return 0;
  }
  // Counts only bytes the sink accepted.
  st->response->body_bytes += static_cast<long long>(bytes);
  return bytes;
}

// Reads the PUT document; fread returning 0 at end of file tells libcurl the body is done, while a
// stream error aborts the upload.
size_t on_upload(char* buffer, size_t size, size_t count, void* user) {
  auto* st = static_cast<web_exchange_state*>(user);
  st->touch();
  size_t n = fread(buffer, size, count, st->exchange->upload);
  return ferror(st->exchange->upload) ? CURL_READFUNC_ABORT : n;
}

// Lets libcurl rewind the upload when it must send the body again, as after a redirection or an
// authentication round; a failed seek reports that rewinding is impossible.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* st = static_cast<web_exchange_state*>(user);
  return fseeko(st->exchange->upload, offset, origin) == 0 ? CURL_SEEKFUNC_OK
                                                           : CURL_SEEKFUNC_CANTSEEK;
}

// The totals are ignored. A nonzero return aborts the transfer, which is how the idle limit acts
// when curl_easy_perform blocks and no event loop can check it.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* st = static_cast<web_exchange_state*>(user);
  if (down != st->last_down || up != st->last_up) {
    st->last_down = down;
    st->last_up = up;
    st->touch();
  }
  return st->idle_too_long() ? 1 : 0;
}

// Header lines that carry credentials are not shown.
void trace_header_lines(const web_trace* trace, char mark, const char* data, size_t size) {
  // Splits the block on "\n", drops CR and empty lines, and replaces the value of either
  // authorization header: "Authorization: Basic xyz" becomes "Authorization: (hidden)".
  std::string text(data, size);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (starts_with_nocase(line.data(), line.size(), "Authorization:") ||
        starts_with_nocase(line.data(), line.size(), "Proxy-Authorization:"))
      line = line.substr(0, line.find(':') + 1) + " (hidden)";
    trace->line('p', "%c %s", mark, line.c_str());
  }
}

// The trace kind is checked before anything is copied; other info types, such as body data, are
// ignored. Returning 0 is what libcurl expects from a debug callback.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* trace = static_cast<const web_trace*>(user);
  switch (type) {
    case CURLINFO_TEXT:
      if (trace->on('i')) {
        std::string text(data, size);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        trace->line('i', "%s", text.c_str());
      }
      break;
    case CURLINFO_HEADER_OUT:
      if (trace->on('p')) trace_header_lines(trace, '>', data, size);
      break;
    case CURLINFO_HEADER_IN:
      if (trace->on('p')) trace_header_lines(trace, '<', data, size);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

// Linear, case-insensitive scan; the first match wins, and an empty value looks the same as an
// absent header.
std::string web_response::header(const char* name) const {
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name) == 0) return value;
  return "";
}

// Values come in arrival order, as for several Set-Cookie lines.
std::vector<std::string> web_response::all_headers(const char* name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name) == 0) values.push_back(value);
  return values;
}

// Either init may return null; ok() reports that, and the destructor frees only what was made.
web_client::web_client(const web_trace* trace) : trace_(trace) {
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
}

web_client::~web_client() {
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
}

// Uses the version of the library linked at run time.
std::string web_client::agent() {
  return std::string("web-cli/") + kWebCliVersion + " libcurl/" +
         curl_version_info(CURLVERSION_NOW)->version;
}

// Resets the reused handle so no option of the previous exchange survives. Returns the header
// list, which libcurl uses in place: the caller frees it only after the transfer.
curl_slist* web_client::configure(const web_exchange& ex, web_exchange_state* st) {
  CURL* h = easy_;
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, st->error);
  curl_easy_setopt(h, CURLOPT_URL, ex.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kRedirectProtocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, ex.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // libcurl copies string options, so the temporary from agent() may end after this call.
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent().c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, ex.decode ? 1L : 0L);
  // The idle limit also bounds connecting.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ex.idle_timeout_ms);

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Accept: " + ex.accept).c_str());
  // No "Expect: 100-continue" wait before a body: servers that do not
  // answer it would cost a second per request.
  headers = curl_slist_append(headers, "Expect:");
  // A Content-Type is sent only when POST really carries a body.
  if (ex.method == "POST" && ex.post_body != nullptr)
    headers = curl_slist_append(headers, ("Content-Type: " + ex.post_type).c_str());
  for (const std::string& line : ex.headers) headers = curl_slist_append(headers, line.c_str());
  for (const std::string& line : ex.conditions) headers = curl_slist_append(headers, line.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  // HEAD asks for no body; POST with a body sends it from memory with an explicit size, so an
  // empty body works; PUT streams the file. Any other non-GET method, POST without a body or PUT
  // without a file included, goes as a custom verb.
  if (ex.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (ex.method == "POST" && ex.post_body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, ex.post_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.post_body->size()));
  } else if (ex.method == "PUT" && ex.upload != nullptr) {
    // Rewinds so a file used by an earlier exchange is sent from its start.
    fseeko(ex.upload, 0, SEEK_SET);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(h, CURLOPT_READDATA, st);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, st);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ex.upload_size));
  } else if (ex.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
  }
  if (!ex.proxy.empty()) curl_easy_setopt(h, CURLOPT_PROXY, ex.proxy.c_str());
  // A scheme of 0 leaves the credentials out entirely.
  if (ex.auth_scheme != 0) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, ex.auth_scheme);
    curl_easy_setopt(h, CURLOPT_USERNAME, ex.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, ex.password.c_str());
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, st);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, st);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, st);
  // VERBOSE is needed for libcurl to call the debug function at all.
  if (trace_->on('p') || trace_->on('i')) {
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, trace_);
  }
  return headers;
}

// Each pass lets the multi handle work, collects the done message, checks the idle limit, then
// waits for socket activity for the idle time left, capped at one second: with a 20000 ms limit
// and 19500 ms idle, it waits 500 ms.
CURLcode web_client::run_event_loop(web_exchange_state* st) {
  curl_multi_add_handle(multi_, easy_);
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      // A multi-level error has no CURLcode; its text goes to the error buffer and
      // CURLE_FAILED_INIT makes perform mark the exchange failed.
      snprintf(st->error, sizeof st->error, "%s", curl_multi_strerror(mc));
      code = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (st->idle_too_long()) {
      code = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    long wait =
        static_cast<long>(std::min<long long>(st->exchange->idle_timeout_ms - st->idle_ms(), 1000));
    // The wait is never under 1 ms, so a remainder of zero cannot make poll return at once in a
    // tight loop.
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max(wait, 1L)), nullptr);
  }
  // Removing the handle lets the next exchange reset it and add it again.
  curl_multi_remove_handle(multi_, easy_);
  return code;
}

// The shared state lives on this stack frame and libcurl reaches it through the pointers set in
// configure; both drive paths return only when the transfer has ended. touch() starts the idle
// clock just before the transfer.
web_response web_client::perform(const web_exchange& ex) {
  web_response r;
  web_exchange_state st;
  st.exchange = &ex;
  st.response = &r;
  st.trace = trace_;
  curl_slist* headers = configure(ex, &st);
  st.touch();
  CURLcode code = ex.blocking ? curl_easy_perform(easy_) : run_event_loop(&st);
  curl_slist_free_all(headers);

  char* url = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr)
    r.effective_url = url;
  r.failed = code != CURLE_OK || st.sink_failed;
  r.timed_out = st.timed_out;
  // The error buffer's text is more specific than the code's generic text, so it wins when libcurl
  // filled it.
  if (r.failed) r.error = st.error[0] != '\0' ? st.error : curl_easy_strerror(code);
  // No status line means a non-HTTP transfer or no answer at all: a file read that succeeds
  // reports 200, a failed connection 0.
  if (!st.http_answer) r.status = r.failed ? 0 : 200;
  return r;
}
