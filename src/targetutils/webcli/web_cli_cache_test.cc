// The persistent cache from the outside: validation against lighttpd (its
// access log tells what the server answered), fresh copies served without
// a request, and the reload modes' request headers.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "web_test_support.h"

namespace {

const std::string kProg = PROG_BIN;

program_result web_cli(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kProg};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

// The statuses lighttpd logged for `path`, in order.
std::vector<std::string> statuses(const std::string& log, const std::string& path) {
  std::vector<std::string> found;
  std::regex line("\"GET " + path + " HTTP/1.1\" ([0-9]{3}) ");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it)
    found.push_back((*it)[1]);
  return found;
}

TEST(WebCliCacheTest, ValidatesWithTheServerAndServesTheCopy) {
  temp_dir dir;
  const std::string first = "first version\n";
  std::string file = dir.write_file("www/doc.txt", first);
  lighttpd_server server;
  std::string err;
  ASSERT_TRUE(server.start(dir.path(), &err)) << err;
  const std::string root = dir.path() + "/cache";
  const std::vector<std::string> cached = {"-cache", "-cacheroot", root, server.url("/doc.txt")};

  program_result r = web_cli(cached);
  EXPECT_EQ(r.out, first);
  EXPECT_EQ(r.status, 0);
  struct stat st;
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The second request is validated and answered from the cache.
  r = web_cli(cached);
  EXPECT_EQ(r.out, first);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> with_cl = cached;
  with_cl.push_back("-cl");
  r = web_cli(with_cl);
  EXPECT_EQ(r.out, "Content Length found to be 14\n");
  EXPECT_EQ(statuses(server.access_log(3), "/doc.txt"),
            (std::vector<std::string>{"200", "304", "304"}));

  // A changed document replaces the copy.
  const std::string second = "second, longer version\n";
  write_file(file, second);
  struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
  utimensat(AT_FDCWD, file.c_str(), times, 0);
  EXPECT_EQ(web_cli(cached).out, second);
  EXPECT_EQ(web_cli(cached).out, second);

  // -nocache and -flush ask without the copy.
  std::vector<std::string> reload = cached;
  reload.push_back("-nocache");
  EXPECT_EQ(web_cli(reload).out, second);
  std::vector<std::string> flush = cached;
  flush.push_back("-flush");
  EXPECT_EQ(web_cli(flush).out, second);
  EXPECT_EQ(statuses(server.access_log(7), "/doc.txt"),
            (std::vector<std::string>{"200", "304", "304", "200", "304", "200", "200"}));

  // Without -cache nothing is kept or used.
  EXPECT_EQ(web_cli({server.url("/doc.txt")}).out, second);
  EXPECT_EQ(statuses(server.access_log(8), "/doc.txt"),
            (std::vector<std::string>{"200", "304", "304", "200", "304", "200", "200", "200"}));
}

class WebCliFreshnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(server_.start(
        [](const mini_request& req) {
          const std::string etag = "\"v1\"";
          std::string caching = req.target == "/fresh"      ? "Cache-Control: max-age=3600\r\n"
                                : req.target == "/no-store" ? "Cache-Control: no-store\r\n"
                                                            : "";
          if (req.header("If-None-Match") == etag)
            return http_answer("304 Not Modified", "ETag: " + etag + "\r\n" + caching, "");
          return http_answer("200 OK", "ETag: " + etag + "\r\n" + caching, "body of " + req.target);
        },
        &err))
        << err;
  }
  program_result fetch(const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-cache", "-cacheroot", dir_.path() + "/cache",
                                     server_.url(path)};
    args.insert(args.end(), extra.begin(), extra.end());
    return web_cli(args);
  }

  temp_dir dir_;
  mini_server server_;
};

TEST_F(WebCliFreshnessTest, AFreshCopyNeedsNoRequest) {
  EXPECT_EQ(fetch("/fresh").out, "body of /fresh");
  EXPECT_EQ(fetch("/fresh").out, "body of /fresh");
  EXPECT_EQ(fetch("/fresh", {"-cl"}).out, "Content Length found to be 14\n");
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(WebCliFreshnessTest, ReloadModes) {
  ASSERT_EQ(fetch("/fresh").out, "body of /fresh");
  struct Case {
    const char* option;
    const char* if_none_match;
    const char* cache_control;
    const char* pragma;
  };
  const Case cases[] = {
      {"-validate", "\"v1\"", "", ""},
      {"-endvalidate", "\"v1\"", "max-age=0", ""},
      {"-nocache", "", "no-cache", "no-cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    size_t before = server_.requests().size();
    program_result r = fetch("/fresh", {c.option});
    EXPECT_EQ(r.out, "body of /fresh");
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(server_.requests().size(), before + 1);
    mini_request seen = server_.requests().back();
    EXPECT_EQ(seen.header("If-None-Match"), c.if_none_match);
    EXPECT_EQ(seen.header("Cache-Control"), c.cache_control);
    EXPECT_EQ(seen.header("Pragma"), c.pragma);
  }
}

// A password written in the address ("http://user:secret@host/") was
// stored in the cache entry.
TEST_F(WebCliFreshnessTest, PasswordInTheAddressIsNotStored) {
  std::string address = server_.url("/fresh");
  ASSERT_EQ(address.rfind("http://", 0), 0u);
  address.insert(7, "ada:s3cret@");
  const std::vector<std::string> args = {"-cache", "-cacheroot", dir_.path() + "/cache", address};
  EXPECT_EQ(web_cli(args).out, "body of /fresh");
  EXPECT_EQ(web_cli(args).out, "body of /fresh");
  EXPECT_EQ(server_.requests().size(), 1u);
  std::string entries;
  for (const auto& file : std::filesystem::recursive_directory_iterator(dir_.path() + "/cache"))
    if (file.is_regular_file()) entries += read_file(file.path().string());
  EXPECT_NE(entries.find("url " + server_.url("/fresh") + "\n"), std::string::npos) << entries;
  EXPECT_EQ(entries.find("s3cret"), std::string::npos);
  EXPECT_EQ(entries.find("ada"), std::string::npos);
}

TEST_F(WebCliFreshnessTest, NoStoreAnswersAreNotKept) {
  EXPECT_EQ(fetch("/no-store").out, "body of /no-store");
  EXPECT_EQ(fetch("/no-store").out, "body of /no-store");
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[1].header("If-None-Match"), "");
}

TEST_F(WebCliFreshnessTest, AnUnusableCacheDirectoryIsPassedOver) {
  std::string blocker = dir_.write_file("cache", "a file where the directory should be");
  EXPECT_EQ(fetch("/fresh").out, "body of /fresh");
  EXPECT_EQ(fetch("/fresh").out, "body of /fresh");
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(read_file(blocker), "a file where the directory should be");
}

// With -endvalidate, a validation answered by a redirection was asked again
// with a validator still attached (they were dropped by counting back from
// the end of the header list, past "Cache-Control"), and ended in
// "Error 304 Not Modified".
TEST(WebCliCacheTest, EndValidateRedirectThen304AsksAgainWithoutValidators) {
  temp_dir dir;
  // doc.cgi sends a redirection to other.cgi to a request that carries a
  // validator and its document to any other; other.cgi says "not modified"
  // to the validator doc.cgi handed out.
  dir.write_file("www/doc.cgi",
                 "if [ -n \"$HTTP_IF_NONE_MATCH\" ]; then\n"
                 "  printf 'Status: 302 Found\\r\\nLocation: http://%s/other.cgi\\r\\n\\r\\n' "
                 "\"$HTTP_HOST\"\n"
                 "else\n"
                 "  printf 'Content-Type: text/plain\\r\\nETag: \"v1\"\\r\\n"
                 "Last-Modified: Thu, 01 Jan 2026 00:00:00 GMT\\r\\n\\r\\nthe document\\n'\n"
                 "fi\n");
  dir.write_file("www/other.cgi",
                 "if [ \"$HTTP_IF_NONE_MATCH\" = '\"v1\"' ]; then\n"
                 "  printf 'Status: 304 Not Modified\\r\\n\\r\\n'\n"
                 "else\n"
                 "  printf 'Content-Type: text/plain\\r\\n\\r\\nother document\\n'\n"
                 "fi\n");
  lighttpd_server server;
  std::string err;
  ASSERT_TRUE(server.start(dir.path(), &err)) << err;
  const std::vector<std::string> cached = {"-cache", "-cacheroot", dir.path() + "/cache",
                                           server.url("/doc.cgi")};
  program_result r = web_cli(cached);
  ASSERT_EQ(r.out, "the document\n");
  ASSERT_EQ(r.status, 0);

  std::vector<std::string> end_validate = cached;
  end_validate.push_back("-endvalidate");
  r = web_cli(end_validate);
  EXPECT_EQ(r.out, "the document\n");
  EXPECT_EQ(r.status, 0);
  // First fetch, the validation redirected, the 304 from other.cgi, and the
  // request asked again without validators.
  EXPECT_EQ(statuses(server.access_log(4), "/doc.cgi"),
            (std::vector<std::string>{"200", "302", "200"}));
  EXPECT_EQ(statuses(server.access_log(4), "/other.cgi"), (std::vector<std::string>{"304"}));
}

}  // namespace
