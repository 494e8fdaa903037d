// The persistent cache: entries stored and served back, damaged entries
// dropped, the size limit, the private directory, and freshness rules.

#include "web_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "web_test_support.h"

namespace {

class collect : public web_body_sink {
 public:
  bool put(const char* data, size_t size) override {
    bytes.append(data, size);
    return true;
  }
  std::string bytes;
};

std::vector<std::string> entry_files(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  return files;
}

web_cache_entry meta_for(const std::string& url) {
  web_cache_entry m;
  m.url = url;
  m.etag = "\"abc\"";
  m.last_modified = "Thu, 17 Dec 2026 11:46:14 GMT";
  m.content_type = "text/plain";
  m.fresh_until = 1234;
  return m;
}

TEST(WebCacheTest, StoresServesRefreshesAndRemoves) {
  temp_dir dir;
  web_cache cache(dir.path() + "/cache");
  std::string err;
  ASSERT_TRUE(cache.open(&err)) << err;
  struct stat st;
  ASSERT_EQ(stat(cache.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string url = "http://127.0.0.1/a.txt";
  std::string body("line one\n\nbinary \0\xff end", 24);
  ASSERT_TRUE(cache.store(meta_for(url), body));
  web_cache_entry found;
  ASSERT_TRUE(cache.lookup(url, &found));
  EXPECT_EQ(found.etag, "\"abc\"");
  EXPECT_EQ(found.last_modified, "Thu, 17 Dec 2026 11:46:14 GMT");
  EXPECT_EQ(found.content_type, "text/plain");
  EXPECT_EQ(found.fresh_until, 1234);
  EXPECT_EQ(found.length, 24);
  collect out;
  ASSERT_TRUE(cache.serve(found, &out));
  EXPECT_EQ(out.bytes, body);

  found.fresh_until = 99999;
  found.etag = "\"def\"";
  ASSERT_TRUE(cache.refresh(found));
  web_cache_entry again;
  ASSERT_TRUE(cache.lookup(url, &again));
  EXPECT_EQ(again.fresh_until, 99999);
  EXPECT_EQ(again.etag, "\"def\"");
  collect out2;
  ASSERT_TRUE(cache.serve(again, &out2));
  EXPECT_EQ(out2.bytes, body);

  EXPECT_FALSE(cache.lookup("http://127.0.0.1/other", &again));
  cache.remove(url);
  EXPECT_FALSE(cache.lookup(url, &again));
  EXPECT_TRUE(entry_files(cache.dir()).empty());
}

TEST(WebCacheTest, DamagedEntriesAreDropped) {
  temp_dir dir;
  web_cache cache(dir.path() + "/cache");
  std::string err;
  ASSERT_TRUE(cache.open(&err)) << err;
  const std::string url = "http://127.0.0.1/d";
  ASSERT_TRUE(cache.store(meta_for(url), "0123456789"));
  std::vector<std::string> files = entry_files(cache.dir());
  ASSERT_EQ(files.size(), 1u);
  const std::string whole = read_file(files[0]);
  // Every cut of the file, and a byte too many, is caught.
  for (size_t len = 0; len <= whole.size(); ++len) {
    std::string damaged = len < whole.size() ? whole.substr(0, len) : whole + "X";
    SCOPED_TRACE(len);
    ASSERT_TRUE(write_file(files[0], damaged, 0600));
    web_cache_entry e;
    EXPECT_FALSE(cache.lookup(url, &e));
    EXPECT_FALSE(std::filesystem::exists(files[0]));
  }
  std::string bad_magic = whole;
  bad_magic[0] = 'W';
  ASSERT_TRUE(write_file(files[0], bad_magic, 0600));
  web_cache_entry e;
  EXPECT_FALSE(cache.lookup(url, &e));
}

TEST(WebCacheTest, KeepsToItsLimitDroppingTheLeastRecentlyUsed) {
  temp_dir dir;
  // Room for three entries of 300 bytes with their headers, not four.
  web_cache cache(dir.path() + "/cache", 1400);
  std::string err;
  ASSERT_TRUE(cache.open(&err)) << err;
  std::string body(300, 'x');
  EXPECT_FALSE(cache.store(meta_for("http://h/too-big"), std::string(1400, 'y')));
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(cache.store(meta_for(std::string("http://h/") + name), body));
    usleep(20000);  // distinct modification times
  }
  web_cache_entry e;
  // Using "a" makes "b" the least recently used.
  ASSERT_TRUE(cache.lookup("http://h/a", &e));
  collect out;
  ASSERT_TRUE(cache.serve(e, &out));
  usleep(20000);
  ASSERT_TRUE(cache.store(meta_for("http://h/d"), body));
  EXPECT_TRUE(cache.lookup("http://h/a", &e));
  EXPECT_FALSE(cache.lookup("http://h/b", &e));
  EXPECT_TRUE(cache.lookup("http://h/c", &e));
  EXPECT_TRUE(cache.lookup("http://h/d", &e));
  cache.flush();
  EXPECT_TRUE(entry_files(cache.dir()).empty());
}

TEST(WebCacheTest, RefusesADirectoryOthersMayWrite) {
  temp_dir dir;
  std::string shared = dir.path() + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  web_cache cache(shared);
  std::string err;
  EXPECT_FALSE(cache.open(&err));
  EXPECT_EQ(err, shared + ": not a private directory of this user");
  std::string file = dir.write_file("plain", "x");
  web_cache not_dir(file);
  EXPECT_FALSE(not_dir.open(&err));
}

TEST(WebCacheTest, Freshness) {
  const long long now = 1000000;
  struct Case {
    const char* cache_control;
    const char* pragma;
    const char* expires;
    const char* age;
    bool storable;
    long long fresh_until;
  };
  const Case cases[] = {
      {"", "", "", "", true, 0},
      {"max-age=60", "", "", "", true, now + 60},
      {"public, Max-Age=\"60\"", "", "", "10", true, now + 50},
      {"max-age=60", "", "", "60", true, 0},
      {"max-age=junk", "", "", "", true, 0},
      {"no-cache, max-age=60", "", "", "", true, 0},
      {"", "no-cache", "", "", true, 0},
      {"private, no-store", "", "", "", false, 0},
      {"", "", "Thu, 01 Jan 1970 12:00:00 GMT", "", true, 0},
      {"", "", "Mon, 12 Jan 1970 13:46:40 GMT", "", true, 0},  // expires now
      {"", "", "Tue, 13 Jan 1970 13:46:40 GMT", "", true, 1000000 + 86400},
      {"", "", "not a date", "", true, 0},
      {"max-age=5", "", "Tue, 13 Jan 1970 13:46:40 GMT", "", true, now + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cache_control) + "|" + c.pragma + "|" + c.expires);
    long long fresh = -7;
    EXPECT_EQ(web_cache_freshness(c.cache_control, c.pragma, c.expires, c.age, now, &fresh),
              c.storable);
    if (c.storable) {
      EXPECT_EQ(fresh, c.fresh_until);
    }
  }
}

}  // namespace
