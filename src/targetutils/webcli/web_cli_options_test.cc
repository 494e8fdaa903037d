// The command line read into its settings: a row for every option, table
// order, values taken or defaulted, stops, unknown options, and the password
// blanked in argv.

#include "web_cli_options.h"

#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "unique_fd.h"

namespace {

const char kBase[] = "file:///work/dir/";

struct parsed {
  web_cli_options opts;
  std::string messages;
  std::vector<std::string> argv_after;
};

parsed parse(const std::vector<std::string>& args) {
  std::vector<std::string> storage = {"web-cli"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  parsed p;
  char* buf = nullptr;
  size_t size = 0;
  unique_file messages(open_memstream(&buf, &size));
  parse_web_cli_args(static_cast<int>(storage.size()), argv.data(), kBase, &p.opts, messages.get());
  messages.reset();  // sets buf and size
  unique_malloc<char> owned_buf(buf);
  p.messages.assign(buf, size);
  for (size_t i = 1; i < storage.size(); ++i) p.argv_after.push_back(argv[i]);
  return p;
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::function<void(const web_cli_options&)> check;
  std::string messages = "";
};

TEST(WebCliOptionsTest, Table) {
  const std::vector<Case> cases = {
      {"relative address from the working directory",
       {"doc.html"},
       [](const web_cli_options& o) {
         EXPECT_EQ(o.address, "file:///work/dir/doc.html");
         EXPECT_EQ(o.method, web_method::kGet);
         EXPECT_EQ(o.flags, 0u);
       }},
      {"-validate is not the trace prefix",
       {"-validate"},
       [](const web_cli_options& o) {
         EXPECT_EQ(o.flags, static_cast<unsigned>(kWebValidate));
         EXPECT_FALSE(o.trace);
       }},
      {"-v letters",
       {"-vpc"},
       [](const web_cli_options& o) {
         EXPECT_TRUE(o.trace);
         EXPECT_EQ(o.trace_letters, "pc");
       }},
      {"methods in any case, last wins",
       {"-POST", "-Head"},
       [](const web_cli_options& o) { EXPECT_EQ(o.method, web_method::kHead); }},
      {"-GET works like -get",
       {"-put", "-GET"},
       [](const web_cli_options& o) { EXPECT_EQ(o.method, web_method::kGet); }},
      {"-o before an option takes the default",
       {"-o", "-q"},
       [](const web_cli_options& o) {
         EXPECT_TRUE(o.has_output);
         EXPECT_EQ(o.output_file, "web-cli.out");
         EXPECT_EQ(o.flags, static_cast<unsigned>(kWebQuiet));
       }},
      {"-o with a file",
       {"-o", "page.html"},
       [](const web_cli_options& o) { EXPECT_EQ(o.output_file, "page.html"); }},
      {"-timeout 0 keeps the default",
       {"-timeout", "0", "x"},
       [](const web_cli_options& o) {
         EXPECT_EQ(o.timeout_ms, 20000);
         EXPECT_EQ(o.address, "file:///work/dir/x");
       }},
      {"-timeout 5",
       {"-timeout", "5"},
       [](const web_cli_options& o) { EXPECT_EQ(o.timeout_ms, 5000); }},
      {"-timeout junk is taken and ignored",
       {"-timeout", "soon"},
       [](const web_cli_options& o) {
         EXPECT_EQ(o.timeout_ms, 20000);
         EXPECT_EQ(o.address, "");
       }},
      {"-hops without a value",
       {"-hops"},
       [](const web_cli_options& o) { EXPECT_EQ(o.max_forwards, 0); }},
      {"-maxforwards 7",
       {"-maxforwards", "7"},
       [](const web_cli_options& o) { EXPECT_EQ(o.max_forwards, 7); }},
      {"a negative -hops is an option of its own",
       {"-hops", "-3"},
       [](const web_cli_options& o) { EXPECT_EQ(o.max_forwards, 0); },
       "Bad Argument (-3)\n"},
      {"-auth with all parts",
       {"-auth", "ada:p@ss:w@KDL realm"},
       [](const web_cli_options& o) {
         EXPECT_TRUE(o.auth.has_user && o.auth.has_password && o.auth.has_realm);
         EXPECT_EQ(o.auth.user, "ada");
         EXPECT_EQ(o.auth.password, "p@ss:w");
         EXPECT_EQ(o.auth.realm, "KDL realm");
       }},
      {"-auth without a colon sets nothing",
       {"-auth", "ada"},
       [](const web_cli_options& o) { EXPECT_FALSE(o.auth.has_user); }},
      {"-auth without an at sign sets the user only",
       {"-authenticate", "ada:pw"},
       [](const web_cli_options& o) {
         EXPECT_TRUE(o.auth.has_user);
         EXPECT_EQ(o.auth.user, "ada");
         EXPECT_FALSE(o.auth.has_password);
         EXPECT_FALSE(o.auth.has_realm);
       }},
      {"-auth without a value stops",
       {"-auth", "-q", "http://h/"},
       [](const web_cli_options& o) {
         EXPECT_EQ(o.flags, 0u);
         EXPECT_EQ(o.address, "");
       }},
      {"-dest without an address stops",
       {"-put", "a", "-dest", "-q"},
       [](const web_cli_options& o) {
         EXPECT_EQ(o.dest, "");
         EXPECT_EQ(o.flags, 0u);
       }},
      {"-dest relative",
       {"-put", "a", "-dest", "http://h/b"},
       [](const web_cli_options& o) {
         EXPECT_EQ(o.method, web_method::kPut);
         EXPECT_EQ(o.address, "file:///work/dir/a");
         EXPECT_EQ(o.dest, "http://h/b");
       }},
      {"keywords",
       {"http://h/s", "web", "  two words\t", "", "a+b"},
       [](const web_cli_options& o) {
         EXPECT_EQ(o.keywords, (std::vector<std::string>{"web", "two+words", "a%2Bb"}));
       }},
      {"form fields",
       {"http://h/f", "-form", "a=1", "flag", "c=x=y"},
       [](const web_cli_options& o) {
         EXPECT_EQ(o.fields, (web_form_fields{{"a", "1"}, {"flag", ""}, {"c", "x=y"}}));
         EXPECT_TRUE(o.keywords.empty());
       }},
      {"defaults of -from -l -r",
       {"-from", "-l", "-r"},
       [](const web_cli_options& o) {
         EXPECT_EQ(o.from_type, "text/html");
         EXPECT_EQ(o.log_file, "web-cli.log");
         EXPECT_EQ(o.rules_file, "web-cli.conf");
       }},
      {"-to and -cacheroot values",
       {"-to", "text/plain", "-cacheroot", "/c", "-cache", "-flush"},
       [](const web_cli_options& o) {
         EXPECT_EQ(o.to_type, "text/plain");
         EXPECT_TRUE(o.has_cache_root);
         EXPECT_EQ(o.cache_root, "/c");
         EXPECT_TRUE(o.cache && o.flush);
       }},
      {"-cacheroot without a value",
       {"-cacheroot"},
       [](const web_cli_options& o) { EXPECT_FALSE(o.has_cache_root); }},
      {"flags",
       {"-", "-cl", "-q", "-validate", "-endvalidate", "-nocache", "-n", "-single", "-?"},
       [](const web_cli_options& o) {
         EXPECT_EQ(o.flags, 0x3fu);
         EXPECT_FALSE(o.interactive);
         EXPECT_TRUE(o.single);
         EXPECT_TRUE(o.help);
       }},
      {"-source", {"-source"}, [](const web_cli_options& o) { EXPECT_TRUE(o.source); }},
      {"-", {"-"}, [](const web_cli_options& o) { EXPECT_EQ(o.flags, 0x1u); }},
      {"-?", {"-?"}, [](const web_cli_options& o) { EXPECT_TRUE(o.help); }},
      {"-help", {"-help"}, [](const web_cli_options& o) { EXPECT_TRUE(o.help); }},
      {"-n", {"-n"}, [](const web_cli_options& o) { EXPECT_FALSE(o.interactive); }},
      {"-single", {"-single"}, [](const web_cli_options& o) { EXPECT_TRUE(o.single); }},
      {"-cl", {"-cl"}, [](const web_cli_options& o) { EXPECT_EQ(o.flags, 0x2u); }},
      {"-q", {"-q"}, [](const web_cli_options& o) { EXPECT_EQ(o.flags, 0x4u); }},
      {"-endvalidate is not the trace prefix",
       {"-endvalidate"},
       [](const web_cli_options& o) {
         EXPECT_EQ(o.flags, 0x10u);
         EXPECT_FALSE(o.trace);
       }},
      {"-nocache", {"-nocache"}, [](const web_cli_options& o) { EXPECT_EQ(o.flags, 0x20u); }},
      {"-cache", {"-cache"}, [](const web_cli_options& o) { EXPECT_TRUE(o.cache); }},
      {"-flush", {"-flush"}, [](const web_cli_options& o) { EXPECT_TRUE(o.flush); }},
      {"-from type",
       {"-from", "text/plain"},
       [](const web_cli_options& o) {
         EXPECT_TRUE(o.has_from);
         EXPECT_EQ(o.from_type, "text/plain");
       }},
      {"-to without a value",
       {"-to"},
       [](const web_cli_options& o) { EXPECT_EQ(o.to_type, "*/*"); }},
      {"-l file",
       {"-l", "run.log"},
       [](const web_cli_options& o) {
         EXPECT_TRUE(o.has_log);
         EXPECT_EQ(o.log_file, "run.log");
       }},
      {"-r file",
       {"-r", "my.conf"},
       [](const web_cli_options& o) {
         EXPECT_TRUE(o.has_rules);
         EXPECT_EQ(o.rules_file, "my.conf");
       }},
      {"-v alone",
       {"-v"},
       [](const web_cli_options& o) {
         EXPECT_TRUE(o.trace);
         EXPECT_EQ(o.trace_letters, "");
       }},
      {"-get",
       {"-head", "-get"},
       [](const web_cli_options& o) { EXPECT_EQ(o.method, web_method::kGet); }},
      {"-head",
       {"-head"},
       [](const web_cli_options& o) { EXPECT_EQ(o.method, web_method::kHead); }},
      {"-post",
       {"-post"},
       [](const web_cli_options& o) { EXPECT_EQ(o.method, web_method::kPost); }},
      {"-put", {"-put"}, [](const web_cli_options& o) { EXPECT_EQ(o.method, web_method::kPut); }},
      {"-delete",
       {"-DELETE"},
       [](const web_cli_options& o) { EXPECT_EQ(o.method, web_method::kDelete); }},
      {"-options",
       {"-options"},
       [](const web_cli_options& o) { EXPECT_EQ(o.method, web_method::kOptions); }},
      {"-trace is a method, not the trace prefix",
       {"-trace"},
       [](const web_cli_options& o) {
         EXPECT_EQ(o.method, web_method::kTrace);
         EXPECT_FALSE(o.trace);
       }},
      {"exact options keep their case",
       {"-Q", "-Cache"},
       [](const web_cli_options& o) {
         EXPECT_EQ(o.flags, 0u);
         EXPECT_FALSE(o.cache);
       },
       "Bad Argument (-Q)\nBad Argument (-Cache)\n"},
      {"-version stops parsing",
       {"-version", "-bogus"},
       [](const web_cli_options& o) { EXPECT_TRUE(o.version); }},
      {"bad arguments until -q",
       {"-bogus", "-Version", "-q", "-bad"},
       [](const web_cli_options& o) { EXPECT_EQ(o.flags, static_cast<unsigned>(kWebQuiet)); },
       "Bad Argument (-bogus)\nBad Argument (-Version)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parsed p = parse(c.args);
    c.check(p.opts);
    EXPECT_EQ(p.messages, c.messages);
  }
}

TEST(WebCliOptionsTest, PasswordIsBlankedInArgv) {
  parsed p = parse({"-auth", "ada:secret@realm", "http://h/"});
  EXPECT_EQ(p.opts.auth.password, "secret");
  EXPECT_EQ(p.argv_after[1], "ada:******@realm");
}

}  // namespace
