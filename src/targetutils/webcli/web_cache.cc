#include "web_cache.h"

#include <curl/curl.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "kdl_io.h"
#include "unique_fd.h"

namespace {

const char kMagic[] = "web-cli cache 1";
const char kSuffix[] = ".entry";
// A header longer than this is not ours.
const size_t kMaxHeader = 64 * 1024;

// FNV-1a: stable across builds and machines, unlike std::hash; collisions
// are caught by the address stored in the entry.
uint64_t hash_url(const std::string& url) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : url) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Header values live on one line.
std::string one_line(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

bool make_private_dir(const std::string& path, std::string* err) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *err = path + ": " + strerror(errno);
    return false;
  }
  return true;
}

// Parses "key value" header lines; false when the text is not an entry.
bool parse_header(const std::string& text, web_cache_entry* e) {
  size_t pos = text.find('\n');
  if (pos == std::string::npos || text.compare(0, pos, kMagic) != 0) return false;
  ++pos;
  bool has_url = false, has_length = false;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) return false;
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t space = line.find(' ');
    std::string key = line.substr(0, space);
    std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "url") {
      e->url = value;
      has_url = true;
    } else if (key == "etag") {
      e->etag = value;
    } else if (key == "last-modified") {
      e->last_modified = value;
    } else if (key == "content-type") {
      e->content_type = value;
    } else if (key == "fresh-until") {
      e->fresh_until = strtoll(value.c_str(), nullptr, 10);
    } else if (key == "length") {
      char* stop = nullptr;
      e->length = strtoll(value.c_str(), &stop, 10);
      has_length = !value.empty() && *stop == '\0' && e->length >= 0;
    }
  }
  return has_url && has_length;
}

}  // namespace

web_cache::web_cache(std::string dir, long long limit) : dir_(std::move(dir)), limit_(limit) {}

std::string web_cache::default_dir() {
  const char* xdg = getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/web-cli";
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/web-cli";
  return "";
}

bool web_cache::open(std::string* err) {
  if (dir_.empty()) {
    *err = "no cache directory";
    return false;
  }
  // Parents are made as "mkdir -p" would; only the cache directory itself
  // must be private.
  for (size_t slash = dir_.find('/', 1); slash != std::string::npos;
       slash = dir_.find('/', slash + 1)) {
    if (!make_private_dir(dir_.substr(0, slash), err)) return false;
  }
  if (!make_private_dir(dir_, err)) return false;
  struct stat st;
  if (lstat(dir_.c_str(), &st) != 0) {
    *err = dir_ + ": " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    *err = dir_ + ": not a private directory of this user";
    return false;
  }
  return true;
}

std::string web_cache::path_for(const std::string& url) const {
  char name[32];
  snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash_url(url)));
  return dir_ + "/" + name + kSuffix;
}

void web_cache::flush() {
  unique_dir d(opendir(dir_.c_str()));
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* ent = readdir(d.get())) {
    std::string name = ent->d_name;
    if (name.size() > strlen(kSuffix) &&
        name.compare(name.size() - strlen(kSuffix), std::string::npos, kSuffix) == 0)
      names.push_back(name);
  }
  d.reset();
  for (const std::string& name : names) unlink((dir_ + "/" + name).c_str());
}

bool web_cache::lookup(const std::string& url, web_cache_entry* entry) const {
  std::string path = path_for(url);
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  std::string head;
  char buf[4096];
  size_t end = std::string::npos;
  while (end == std::string::npos && head.size() < kMaxHeader) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
    end = head.find("\n\n");
  }
  struct stat st;
  bool stat_ok = fstat(fd.get(), &st) == 0;
  fd.reset();
  web_cache_entry e;
  bool sound = end != std::string::npos && stat_ok && parse_header(head.substr(0, end + 1), &e);
  if (sound) {
    e.body_offset = static_cast<long long>(end + 2);
    sound = e.body_offset + e.length == static_cast<long long>(st.st_size);
  }
  if (!sound) {
    unlink(path.c_str());
    return false;
  }
  if (e.url != url) return false;  // another address with the same hash
  *entry = e;
  return true;
}

bool web_cache::serve(const web_cache_entry& entry, web_body_sink* sink) const {
  std::string path = path_for(entry.url);
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  bool ok = lseek(fd.get(), entry.body_offset, SEEK_SET) == entry.body_offset;
  long long left = entry.length;
  char buf[64 * 1024];
  while (ok && left > 0) {
    ssize_t n = read(fd.get(), buf, static_cast<size_t>(std::min<long long>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    left -= n;
    ok = sink->put(buf, static_cast<size_t>(n));
  }
  // The modification time records the last use, for trim().
  if (ok) futimens(fd.get(), nullptr);
  return ok;
}

bool web_cache::write_entry(const web_cache_entry& meta, const char* body, size_t size) {
  std::string head = std::string(kMagic) + "\nurl " + one_line(meta.url) + "\n";
  if (!meta.etag.empty()) head += "etag " + one_line(meta.etag) + "\n";
  if (!meta.last_modified.empty()) head += "last-modified " + one_line(meta.last_modified) + "\n";
  if (!meta.content_type.empty()) head += "content-type " + one_line(meta.content_type) + "\n";
  head += "fresh-until " + std::to_string(meta.fresh_until) + "\n";
  head += "length " + std::to_string(size) + "\n\n";
  if (static_cast<long long>(head.size() + size) > limit_) return false;
  // Written aside and renamed, so that a reader never sees half an entry.
  std::string temp = dir_ + "/.tmp-XXXXXX";
  unique_fd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return false;
  bool ok = kdl_write_all(fd.get(), head.data(), head.size()) == 0 &&
            kdl_write_all(fd.get(), body, size) == 0;
  ok = fd.close() == 0 && ok;
  if (ok) ok = rename(temp.c_str(), path_for(meta.url).c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

bool web_cache::store(const web_cache_entry& meta, const std::string& body) {
  bool ok = write_entry(meta, body.data(), body.size());
  if (ok) trim();
  return ok;
}

bool web_cache::refresh(const web_cache_entry& updated) {
  web_cache_entry old;
  if (!lookup(updated.url, &old)) return false;
  struct collect : web_body_sink {
    std::string bytes;
    bool put(const char* data, size_t size) override {
      bytes.append(data, size);
      return true;
    }
  } body;
  if (!serve(old, &body)) return false;
  return write_entry(updated, body.bytes.data(), body.bytes.size());
}

void web_cache::remove(const std::string& url) {
  web_cache_entry e;
  if (lookup(url, &e)) unlink(path_for(url).c_str());
}

void web_cache::trim() {
  unique_dir d(opendir(dir_.c_str()));
  if (!d) return;
  struct file {
    std::string path;
    struct timespec used;
    long long size;
  };
  std::vector<file> files;
  long long total = 0;
  while (struct dirent* ent = readdir(d.get())) {
    std::string name = ent->d_name;
    if (name.size() <= strlen(kSuffix) ||
        name.compare(name.size() - strlen(kSuffix), std::string::npos, kSuffix) != 0)
      continue;
    struct stat st;
    std::string path = dir_ + "/" + name;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({path, st.st_mtim, st.st_size});
    total += st.st_size;
  }
  d.reset();
  std::sort(files.begin(), files.end(), [](const file& a, const file& b) {
    return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec
                                          : a.used.tv_nsec < b.used.tv_nsec;
  });
  for (const file& f : files) {
    if (total <= limit_) break;
    if (unlink(f.path.c_str()) == 0) total -= f.size;
  }
}

namespace {

// The value of directive `name` in a Cache-Control list; false when absent.
bool directive(const std::string& list, const char* name, std::string* value) {
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(pos, end - pos);
    pos = end + 1;
    size_t b = item.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    item = item.substr(b);
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    if (strcasecmp(key.c_str(), name) != 0) continue;
    *value = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (value->size() >= 2 && value->front() == '"' && value->back() == '"')
      *value = value->substr(1, value->size() - 2);
    return true;
  }
  return false;
}

}  // namespace

bool web_cache_freshness(const std::string& cache_control, const std::string& pragma,
                         const std::string& expires, const std::string& age, long long now,
                         long long* fresh_until) {
  std::string value;
  if (directive(cache_control, "no-store", &value)) return false;
  *fresh_until = 0;
  if (directive(cache_control, "no-cache", &value) || directive(pragma, "no-cache", &value))
    return true;
  if (directive(cache_control, "max-age", &value)) {
    char* end = nullptr;
    long long max_age = strtoll(value.c_str(), &end, 10);
    long long aged = strtoll(age.c_str(), nullptr, 10);
    if (!value.empty() && *end == '\0' && max_age > 0 && aged >= 0 && max_age > aged)
      *fresh_until = now + max_age - aged;
    return true;
  }
  if (!expires.empty()) {
    time_t when = curl_getdate(expires.c_str(), nullptr);
    if (when > now) *fresh_until = when;
  }
  return true;
}
