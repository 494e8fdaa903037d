// The engine's tokenizer against the one it replaced: every request of the
// fuzzer's corpus, each of their prefixes (a request cut short by the end of
// input), the requests of the protocol tests, cases chosen for the rules'
// corners and seeded mutations of them all go through both, which must ask
// for the same actions with the same text, in the same order, and log the
// same lines. The actions only record (recording_protocol_actions.h): what a
// request does and answers follows from those calls alone. The end finder is
// also fed each request in pieces and must find the same end as at once.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "legacy_protocol_lexer.h"
#include "recording_protocol_actions.h"
#include "request_reader.h"
#include "request_scanner.h"
#include "trace_capture_test_util.h"
#include "unique_fd.h"

namespace {

struct outcome {
  request_end end = request_end::timed_out;
  std::vector<std::string> actions;
  std::string log;

  bool operator==(const outcome& other) const {
    return end == other.end && actions == other.actions && log == other.log;
  }
};

// The log without time stamps and without the reads' block sizes, which
// depend on how the bytes were read, not on what they say.
std::string comparable_log(const std::string& log) {
  std::istringstream lines(log);
  std::string line, out;
  while (std::getline(lines, line)) {
    size_t text = line.find(" -- ");
    line = text == std::string::npos ? line : line.substr(text + 4);
    if (line.rfind("Read ", 0) == 0) continue;
    out += line + "\n";
  }
  return out;
}

// Runs `scanner` on `request`, sent whole on a socket whose other end is
// then shut.
template <typename Scanner>
outcome scan(const std::string& request, Scanner scanner) {
  outcome result;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair";
    return result;
  }
  const unique_fd reader(fds[0]), sender(fds[1]);
  std::thread writer([&] {
    for (size_t done = 0; done < request.size();) {
      ssize_t n = write(fds[1], request.data() + done, request.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
  });
  recorded_actions().clear();
  {
    trace_capture log(kTraceError | kTraceTokenizer);
    result.end = scanner(fds[0], 10000, size_t{1} << 30);
    result.log = comparable_log(log.stop());
  }
  writer.join();
  result.actions = recorded_actions();
  return result;
}

std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// The end found when the request comes in pieces of `piece` bytes, then
// ends; must equal the end found with all of it at once.
void expect_same_end_in_pieces(const std::string& request, size_t piece) {
  request_end_finder whole;
  const size_t at_once = whole.find(request, true);
  request_end_finder finder;
  std::string bytes;
  size_t found = request_end_finder::kNotYet;
  for (size_t at = 0; at < request.size() && found == request_end_finder::kNotYet; at += piece) {
    bytes.append(request, at, piece);
    found = finder.find(bytes, false);
  }
  if (found == request_end_finder::kNotYet) found = finder.find(bytes, true);
  EXPECT_EQ(found, at_once) << "in pieces of " << piece << ": " << printable(request);
}

std::vector<std::string> corpus() {
  std::vector<std::string> requests;
  for (const auto& entry : std::filesystem::directory_iterator(KDL_PROTOCOL_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    requests.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::sort(requests.begin(), requests.end());
  return requests;
}

std::string canonical(const std::string& block) {
  return "<PPID>4242</PPID>\n<client>\n" + block + "</client>\n";
}

// What the protocol tests send, and the corners of the rules.
std::vector<std::string> chosen_requests() {
  const std::string nul(1, '\0');
  return {
      canonical("<screen>\n<status/>\n</screen>\n"),
      canonical("<screen>\n<addend>\ns1\ns2\n</addend>\n<setfinish>\nsx\n</setfinish>\n"
                "<status/>\n</screen>\n"),
      canonical("<screen>\n<addend>\ns1\ns2\n</addend>\n<insertnext>\nt1\n</insertnext>\n"
                "<addafter>\nu\n</addafter>\n<set_curr_screen_id>\n3\n</set_curr_screen_id>\n"
                "<removetoEnd/>\n</screen>\n"),
      canonical("<screen>\n<status/>\n</screen>\n<variable>\n<get>\nversion\n</get>\n"
                "</variable>\n"),
      canonical("<daemon>\n<status>\n99\n</status>\n<kill>\n99\n</kill>\n</daemon>\n"),
      canonical("<daemon>\n<start>\n/bin/true\n<client>\n<daemon>\n<status>\n1\n</status>\n"
                "</daemon>\n"),
      canonical("<html_access REQUEST=\"GET\">\n<args>\n</args>\n<env>\nQUERY_STRING=a=1\n"
                "</env>\n</html_access>\n"),
      canonical("<html_access  REQUEST=\"GET\">\n</html_access>\n"),
      canonical("<html_access REQUEST=\"GE\"T\">\n<post>a<b</post>\n</html_access>\n"),
      canonical("<html_access REQUEST=\"" + nul + "GET\">\n</html_access>\n"),
      canonical("<HTML_ACCESS request=\"POST\">\n<post>name=v<x&y\nz</post>\n</html_access>\n"),
      canonical("<variable>\n<put>\nk=v\n</put>\n<get>\nk\n</get>\n</variable>\n"),
      canonical("<variable>\n<put>\n</put>=x\na=b=c\n =\n\n</put>\n</variable>\n"),
      canonical("<variable>\n<find>\n\nab\n\n</find>\n<delete>\nx\n</delete>\n</variable>\n"),
      canonical("<variable>\n<find>\n</find>\n</variable>\n"),
      canonical("<variable>\n<save>\n/tmp/x\n</save>\n<load>\n/tmp/x\n</load>\n<debug/>\n"
                "</variable>\n"),
      canonical("<automate>\n<start/>\n<stop/>\n<go/>\n<status/>\n<last/>\n</automate>\n"),
      canonical("<quit>\n</quit>\n"),
      canonical("<quit/>\n"),
      "<client>\n<args>\nx</client>\n</client>\n",
      "<client>\n<variable>\n<get>\nk</client>\n</get>\n</variable>\n</client>",
      "<client>\n<variable>\n<get>\n</client>\n",
      "<client>\n<variable>\n<put>\n</client>=v\n</put>\n</variable>\n</client>\n",
      "<PPID>12<PPID>34</PPID><client></CLIENT>",
      "junk<client>\n<bogus/>\n \t<bogus/>\n</client>\n",
      "<client>\n<screen>ab</screen>\x01</client>\n",
      "<client>\n<variable>\n<get>\na" + nul + "b\n</get>\n</variable>\n</client>\n",
      "<client>\n<html_access REQUEST=\"GET\">\n<env>\nA=" + nul + "\n</env>\n</client>\n",
      "<client>\n<html_access REQUEST=\"GET\"\n>\n<post></post>\n</html_access>\n</client>\n",
      "",
      "<",
      "</client",
      "<client>\n<variable>\n<put>\nlong=" + std::string(70000, 'v') + "\n</put>\n</variable>\n",
      "<client>\n<html_access REQUEST=\"POST\">\n<post>" + std::string(70000, 'b') +
          "</post>\n</html_access>\n</client>\n",
  };
}

// Changes a request the way the fuzzer would: bytes changed, tags put in,
// ranges cut, letter case changed.
std::string mutated(std::string text, std::mt19937& random) {
  static const std::string bytes = std::string("<>/=\n\" \t\r0aZ", 13) + '\0';
  static const std::vector<std::string> tags = {
      "<PPID>",    "</PPID>",    "<client>",    "</client>", "<html_access REQUEST=",
      "\"GET\"",   "<args>",     "</args>",     "<env>",     "</env>",
      "<post>",    "</post>",    "<quit/>",     "<screen>",  "<addend>",
      "</addend>", "<variable>", "</variable>", "<put>",     "</put>",
      "<find>",    "</find>",    "<get>",       "<daemon>",  "<start>",
      "</start>",  "<automate>", "<go/>",       "\n"};
  const int changes = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < changes; ++i) {
    const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
    switch (random() % 4) {
      case 0:
        if (at < text.size()) text[at] = bytes[random() % bytes.size()];
        break;
      case 1:
        text.insert(at, tags[random() % tags.size()]);
        break;
      case 2:
        text.erase(at, random() % 16);
        break;
      default:
        if (at < text.size()) text[at] = static_cast<char>(toupper(text[at]));
        break;
    }
  }
  return text;
}

void expect_same(const std::string& request) {
  const outcome before = scan(request, legacy_protocol_read_request);
  const outcome now = scan(request, protocol_read_request);
  EXPECT_TRUE(before == now) << "request: " << printable(request)
                             << "\nactions before: " << before.actions.size()
                             << ", now: " << now.actions.size() << "\nlog before:\n"
                             << before.log << "log now:\n"
                             << now.log;
  for (size_t piece : {1, 7, 4096}) expect_same_end_in_pieces(request, piece);
}

TEST(ScannerDifferential, CorpusAndEveryPrefixOfIt) {
  const std::vector<std::string> requests = corpus();
  ASSERT_FALSE(requests.empty()) << "no corpus at " << KDL_PROTOCOL_CORPUS;
  for (const std::string& request : requests)
    for (size_t length = 0; length <= request.size(); ++length)
      expect_same(request.substr(0, length));
}

TEST(ScannerDifferential, ProtocolTestRequestsAndCorners) {
  for (const std::string& request : chosen_requests()) expect_same(request);
}

TEST(ScannerDifferential, SeededMutations) {
  std::vector<std::string> seeds = corpus();
  for (const std::string& request : chosen_requests())
    if (request.size() < 4096) seeds.push_back(request);
  std::mt19937 random(35);
  for (int i = 0; i < 3000; ++i) {
    std::string request = mutated(seeds[random() % seeds.size()], random);
    expect_same(request);
    if (HasFailure()) break;
  }
}

}  // namespace
