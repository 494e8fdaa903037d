// The client-interface protocol spoken raw over a real engine's socket.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine_harness.h"
#include "gtest/gtest.h"
#include "unique_fd.h"

namespace {

// A page request to an engine without screens runs the screen "(none)".
const char kNoScreenPage[] =
    "Content-type: text/plain\n\nInternal install engine failure -- unable to exec (none).\n";

// One row of a table: the name is shown by SCOPED_TRACE when the row fails, the request goes
// through exchange() on a fresh engine, and the reply must match byte for byte.
struct Case {
  const char* name;
  std::string request;  // sent as is, the connection kept open
  std::string reply;
};

// Puts `body` between the variable block's tags and hands it to canonical_request. `body` must end
// in a newline, because "</variable>" follows it directly and closing tags are only recognised on
// their own line.
std::string var_block(const std::string& body) {
  return canonical_request("<variable>\n" + body + "</variable>\n");
}

// Replies of several items are joined with no separator of their own. A get answers only the value
// ("1", not "1\n"), while status and find lines carry their own newline. So "put then get" over
// two names would read as "12".
const std::vector<Case> kSingleExchangeCases = {
    {"put then get answers the value without newline",
     var_block("<put>\nA=1\n</put>\n<get>\nA\n</get>\n"), "1"},
    {"a put replaces the value instead of appending",
     var_block("<put>\nA=1\nA=2\n</put>\n<get>\nA\n</get>\n"), "2"},
    {"put removes the surrounding quotes of a value",
     var_block("<put>\nA=\"hello world\"\n</put>\n<get>\nA\n</get>\n"), "hello world"},
    {"the value is the rest of the line, further = included",
     var_block("<put>\nE=a=b\n</put>\n<get>\nE\n</get>\n"), "a=b"},
    {"a name may hold a space", var_block("<put>\na b=1\n</put>\n<get>\na b\n</get>\n"), "1"},
    {"leading blanks belong to the name",
     var_block("<put>\n  c=2\n</put>\n<get>\nc\n</get>\n<get>\n  c\n</get>\n"), "2"},
    {"= at the end of a line takes the next line, even </put>, as the value",
     var_block("<put>\nX=\n</put>\n</put>\n<get>\nX\n</get>\n"), "</put>"},
    {"</put> followed by = is a name",
     var_block("<put>\n</put>=v\n</put>\n<get>\n</put>\n</get>\n"), "v"},
    {"a line without = in a put block is dropped",
     var_block("<put>\nnoequals\nK=k\n</put>\n<get>\nnoequals\n</get>\n<get>\nK\n</get>\n"), "k"},
    {"an unset variable answers nothing", var_block("<get>\nmissing\n</get>\n"), ""},
    {"a new engine holds version", var_block("<get>\nversion\n</get>\n"), "KDL 1.0"},
    {"tags in capitals work",
     "<PPID>1</PPID>\n<CLIENT>\n<VARIABLE>\n<GET>\nversion\n</GET>\n</VARIABLE>\n</CLIENT>\n",
     "KDL 1.0"},
    {"a closing tag with a trailing blank is an item",
     var_block("<get>\n</get> \nversion\n</get>\n"), "KDL 1.0"},
    {"empty lines in a line mode are skipped",
     var_block("<get>\n\n\nversion\n\n</get>\n"), "KDL 1.0"},
    {"find lists names beginning with the text",
     var_block("<put>\nf:x=1\nf:y=2\ng=3\n</put>\n<find>\nf:\n</find>\n"), "f:x\nf:y\n"},
    {"delete removes a variable",
     var_block("<put>\nD=1\n</put>\n<delete>\nD\n</delete>\n<get>\nD\n</get>\n"), ""},
    {"the status of a fresh screen list", canonical_request("<screen>\n<status/>\n</screen>\n"),
     "(none)\n"},
    {"screens added at the end and a finish screen",
     canonical_request("<screen>\n<addend>\ns1\ns2\n</addend>\n<setfinish>\nsx\n</setfinish>\n"
                       "<status/>\n</screen>\n"),
     "s1 ()\ns2 ()\nsx ()\n"},
    {"insert then add after keeps their order",
     canonical_request("<screen>\n<addend>\ns1\ns2\n</addend>\n<insertnext>\nt1\n</insertnext>\n"
                       "<addafter>\nt2\n</addafter>\n<status/>\n</screen>\n"),
     "s1 ()\nt1 ()\nt2 ()\ns2 ()\n(none)\n"},
    {"two blocks in one exchange answer in order",
     canonical_request("<screen>\n<status/>\n</screen>\n<variable>\n<get>\nversion\n</get>\n"
                       "</variable>\n"),
     "(none)\nKDL 1.0"},
    {"a second <client> drops the reply collected so far",
     "<PPID>9</PPID>\n<client>\n<variable>\n<get>\nversion\n</get>\n</variable>\n<client>\n"
     "<variable>\n<get>\nversion\n</get>\n</variable>\n</client>\n",
     "KDL 1.0"},
    {"unknown data only is an unknown request", "hello there</client>\n",
     "Invalid/Unknown Client Request! (pid 0)\n"},
    {"the unknown reply names the PPID", "<PPID>77</PPID>\n<client>\n</client>\n",
     "Invalid/Unknown Client Request! (pid 77)\n"},
    {"a block outside <client> is unknown data",
     "<PPID>5</PPID>\n<variable>\n<get>\nversion\n</get>\n</variable>\n</client>\n",
     "Invalid/Unknown Client Request! (pid 5)\n"},
    {"a status for an id never handed out",
     canonical_request("<daemon>\n<status>\n99\n</status>\n<kill>\n99\n</kill>\n</daemon>\n"),
     "Err: 3 (No such process)\nErr: 3 (No such process)\n"},
    {"a page request is read and answered",
     canonical_request("<html_access REQUEST=\"GET\">\n<args>\n</args>\n<env>\n"
                       "QUERY_STRING=a=1\n</env>\n<post></post>\n</html_access>\n"),
     kNoScreenPage},
    {"two spaces before REQUEST are not a page request",
     canonical_request("<html_access  REQUEST=\"GET\">\n</html_access>\n", 8),
     "Invalid/Unknown Client Request! (pid 8)\n"},
    {"a page block followed by a variable block answers the variable block",
     canonical_request("<html_access REQUEST=\"GET\">\n</html_access>\n<variable>\n<get>\n"
                       "version\n</get>\n</variable>\n"),
     "KDL 1.0"},
    {"a page block dropped by a later <client> is an unknown request",
     "<PPID>6</PPID>\n<client>\n<html_access REQUEST=\"POST\">\n<post>a=1</post>\n"
     "</html_access>\n<client>\n</client>\n",
     "Invalid/Unknown Client Request! (pid 6)\n"},
    {"a variable block followed by a page block answers the page block",
     canonical_request("<variable>\n<get>\nversion\n</get>\n</variable>\n"
                       "<html_access REQUEST=\"GET\">\n</html_access>\n"),
     kNoScreenPage},
    {"an unfinished daemon start is dropped, not run",
     canonical_request("<daemon>\n<start>\n/bin/true\n<client>\n<daemon>\n<status>\n1\n"
                       "</status>\n</daemon>\n"),
     "Err: 3 (No such process)\n"},
};

// A new engine for each row, so a put or screen added by one row cannot change the answer of a
// later one.
TEST(EngineProtocol, SingleExchanges) {
  for (const Case& c : kSingleExchangeCases) {
    SCOPED_TRACE(c.name);
    engine_process engine;
    EXPECT_EQ(engine.exchange(c.request), c.reply);
  }
}

// All four exchanges share one engine, so the variable and the screen list set by one exchange are
// seen by the next. A status lists each screen as "name ()" and then the finish screen, here
// "(none)" since none was set; a fresh list answers only that "(none)" line.
TEST(EngineProtocol, OperationsPersistAcrossExchanges) {
  engine_process engine;
  EXPECT_EQ(engine.exchange(var_block("<put>\nname=Ada\n</put>\n")), "");
  EXPECT_EQ(engine.exchange(var_block("<get>\nname\n</get>\n")), "Ada");
  EXPECT_EQ(engine.exchange(canonical_request("<screen>\n<addend>\na.cgi\n</addend>\n</screen>\n")),
            "");
  EXPECT_EQ(engine.exchange(canonical_request("<screen>\n<status/>\n</screen>\n")),
            "a.cgi ()\n(none)\n");
}

// Requests that end at end of input rather than at "</client>".
TEST(EngineProtocol, RequestsEndedByEndOfInput) {
  // Same shape as Case. These requests carry no "</client>", so they cannot use exchange() and are
  // written over a raw connection instead.
  struct EofCase {
    const char* name;
    std::string request;
    std::string reply;
  };
  const std::vector<EofCase> cases = {
      {"a connection that sends nothing", "", "Invalid/Unknown Client Request! (pid 0)\n"},
      // Everything after <get> is one item: the name looked up holds the
      // closing tags, so nothing is found.
      {"a get request written on one line",
       "<PPID>3</PPID><client><variable><get>version</get></variable></client>", ""},
      {"a block cut short keeps what its items did",
       "<PPID>3</PPID>\n<client>\n<variable>\n<get>\nversion\n", "KDL 1.0"},
  };
  // Each case gets its own engine and connection; only the write side's end of input can end these
  // requests.
  for (const EofCase& c : cases) {
    SCOPED_TRACE(c.name);
    engine_process engine;
    unique_fd fd(connect_unix(engine.socket_path()));
    ASSERT_GE(fd.get(), 0);
    ASSERT_TRUE(write_all(fd.get(), c.request));
    // Half-closes the connection: the engine reads end of input, while this side can still read
    // the whole reply.
    shutdown(fd.get(), SHUT_WR);
    bool timed_out = false;
    // `timed_out` tells a reply that ended with the engine closing the connection apart from one
    // cut off by the bound, which could otherwise match "" by chance.
    EXPECT_EQ(read_until_eof(fd.get(), kPatienceSeconds, &timed_out), c.reply);
    EXPECT_FALSE(timed_out);
  }
}

// The first "</client>" ends the request. The second client block after it must not run: Z still
// answers 1 from the first put, not 2.
TEST(EngineProtocol, BytesAfterTheClosingTagAreNeverCarriedOut) {
  engine_process engine;
  std::string request = var_block("<put>\nZ=1\n</put>\n") +
                        "<client>\n<variable>\n<put>\nZ=2\n</put>\n</variable>\n</client>\n";
  EXPECT_EQ(engine.exchange(request), "");
  EXPECT_EQ(engine.exchange(var_block("<get>\nZ\n</get>\n")), "1");
}

TEST(EngineProtocol, ReplyArrivesWhileTheRequestIsSentSlowly) {
  engine_process engine;
  unique_fd fd(connect_unix(engine.socket_path()));
  ASSERT_GE(fd.get(), 0);
  // One byte per write: the tokenizer must act on each as it comes. The line
  // end after the closing tag is left out: the engine may have answered and
  // closed the connection before it could be written.
  std::string request = var_block("<get>\nversion\n</get>\n");
  request.pop_back();
  for (char c : request) ASSERT_TRUE(write_all(fd.get(), std::string(1, c)));
  bool timed_out = false;
  EXPECT_EQ(read_until_eof(fd.get(), kPatienceSeconds, &timed_out), "KDL 1.0");
  EXPECT_FALSE(timed_out);
}

// The engine serves one client at a time and waited for ever on a client
// that sent nothing, sent slowly or never read its reply: every other client
// hung with it.
TEST(EngineProtocol, StalledClientIsDroppedAfterTheLimitAndOthersAreServed) {
  // The request the stalling clients send in part, drip by drip or whole; only a whole one can
  // store `stalled`.
  const std::string put = var_block("<put>\nstalled=1\n</put>\n");
  struct Case {
    const char* name;
    // Plays the stalling client on `fd` until `stop` is set or a write fails.
    std::function<void(int fd, const std::atomic<bool>& stop)> play;
    bool carried_out;  // the request was whole, so it was done
  };
  // Only the last row sends a complete request, so only it is carried out. Its stall is on the
  // reply side, where the earlier rows stall while sending.
  const std::vector<Case> cases = {
      {"sends nothing", [](int, const std::atomic<bool>&) {}, false},
      {"stops half-way",
       [&](int fd, const std::atomic<bool>&) { write_all(fd, put.substr(0, put.size() - 10)); },
       false},
      {"sends a byte every 100 ms",
       [&](int fd, const std::atomic<bool>& stop) {
         // Checks `stop` before each byte, so the thread ends soon after the main exchange instead
         // of dripping the whole request at 100 ms a byte.
         for (size_t i = 0; i < put.size() && !stop; ++i) {
           if (!write_all(fd, put.substr(i, 1))) return;
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
       },
       false},
      {"never reads a large reply",
       [](int fd, const std::atomic<bool>&) {
         // A 1 MiB value that the get sends straight back, so the reply is far larger than a
         // socket buffer. The engine's write then cannot finish while nobody reads.
         std::string big(1 << 20, 'r');
         write_all(fd, var_block("<put>\nstalled=" + big + "\n</put>\n<get>\nstalled\n</get>\n"));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Long enough to read a megabyte on a loaded machine under a sanitizer.
    engine_process engine({"-t", "3"});
    unique_fd fd(connect_unix(engine.socket_path()));
    ASSERT_GE(fd.get(), 0);
    std::atomic<bool> stop{false};
    // Runs beside the main exchange; `c`, `fd` and `stop` are captured by reference and stay alive
    // until the join below.
    std::thread stalling([&] { c.play(fd.get(), stop); });
    // Served once the stalled exchange has been given up, whatever it does.
    EXPECT_EQ(engine.exchange(var_block("<get>\nversion\n</get>\n")), "KDL 1.0");
    // Set only after the main exchange has returned, so the dripping client keeps sending for the
    // whole time the engine is judging it.
    stop = true;
    stalling.join();
    // Others are served while it stalls: its reply is dropped once its
    // limit has passed, not before the exchange above.
    if (c.carried_out) {
      // The large reply is dropped only after its own limit, which can be later than the exchange
      // above, so the log is polled rather than read once.
      EXPECT_TRUE(wait_until(
          [&] { return engine.log().find("did not take its reply in time") != std::string::npos; }))
          << "the log never said that the reply was given up on";
    }
    // Drains whatever the engine sent before closing. For a request that was never whole, that
    // must be nothing.
    std::string reply = read_until_eof(fd.get(), kPatienceSeconds);
    if (!c.carried_out) {
      EXPECT_EQ(reply, "");
    }
    // Closes this side before the log is checked and before the stored value is read on a new
    // connection.
    fd.reset();
    EXPECT_NE(engine.log().find(c.carried_out ? "did not take its reply in time"
                                              : "sent no complete request within 3 s"),
              std::string::npos)
        << engine.log();
    // `stalled` has a value only if the put ran: empty for the three partial requests, 1 MiB of
    // 'r' for the last.
    std::string stored = engine.exchange(var_block("<get>\nstalled\n</get>\n"));
    EXPECT_EQ(stored.empty(), !c.carried_out);
  }
}

TEST(EngineProtocol, UnknownDataIsTracedAndDropped) {
  engine_process engine;
  // "<bogus/>" is not a known tag inside the variable block. It is logged with its length, 8
  // bytes, then skipped, and the get after it is still answered.
  EXPECT_EQ(engine.exchange(var_block("<bogus/>\n<get>\nversion\n</get>\n")), "KDL 1.0");
  EXPECT_NE(engine.log().find(" -- Unknown Client Data: 8 bytes (<bogus/>)\n"), std::string::npos)
      << engine.log();
}

// 2 MiB of bytes outside any block wrote 2,097,152 log lines (10 MiB held
// every client up for 40 s and took 900 MiB): now one line with the length,
// and the next client is served.
TEST(EngineProtocol, JunkOutsideAnyBlockIsOneLogLine) {
  engine_process engine;
  unique_fd fd(connect_unix(engine.socket_path()));
  ASSERT_GE(fd.get(), 0);
  // 2 << 20 is 2,097,152 bytes of 'J', with no tag anywhere in it.
  ASSERT_TRUE(write_all(fd.get(), std::string(2 << 20, 'J')));
  // The end of input ends the request.
  shutdown(fd.get(), SHUT_WR);
  // A fixed 60 s bound, since the engine must read all 2 MiB before it sees end of input.
  EXPECT_EQ(read_until_eof(fd.get(), 60), "Invalid/Unknown Client Request! (pid 0)\n");
  fd.reset();
  EXPECT_EQ(engine.exchange(var_block("<get>\nversion\n</get>\n")), "KDL 1.0");
  const std::string log = engine.log();
  size_t lines = 0;
  // Starting each search at `at + 1` counts every occurrence once; more than one means the junk
  // was logged in pieces.
  for (size_t at = log.find("Unknown Client Data"); at != std::string::npos;
       at = log.find("Unknown Client Data", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u);
  // The one line gives the full length and then only the first 32 bytes, followed by "...".
  EXPECT_NE(log.find(" -- Unknown Client Data: 2097152 bytes (" + std::string(32, 'J') + "...)\n"),
            std::string::npos);
}

TEST(EngineProtocol, DaemonStatusLineIsReadAsANumber) {
  engine_process engine;
  // The first daemon started gets id 1, answered as "1\n".
  EXPECT_EQ(engine.exchange(canonical_request("<daemon>\n<start>\n/bin/sleep\n30\n</start>\n"
                                              "</daemon>\n")),
            "1\n");
  // The id is sent as " 1x", with a leading blank and trailing junk, and still names daemon 1. The
  // kill in the same block ends the sleep.
  std::string status = engine.exchange(
      canonical_request("<daemon>\n<status>\n 1x\n</status>\n<kill>\n1\n</kill>\n</daemon>\n"));
  // rfind at position 0 is a prefix test: the status must begin with the id lines.
  EXPECT_EQ(status.rfind("Pid: 1\nSystem Pid: ", 0), 0u) << status;
  EXPECT_NE(status.find("\nApp: /bin/sleep 30\nRunning: True\nErr: 0 (Success)\n"),
            std::string::npos)
      << status;
}


TEST(EngineProtocol, SaveThenLoadIntoAFreshEngine) {
  engine_process first;
  std::string file = first.dir() + "/answers";
  // Saves to a file in the first engine's own directory, which the second engine then reads.
  EXPECT_EQ(first.exchange(var_block("<put>\n:lang=de\n:user=Ada Lovelace\nversion=2\n</put>\n"
                                     "<save>\n" + file + "\n</save>\n")),
            "");
  engine_process second;
  // The load overrides the ":lang=en" put just before it with "de". The saved "version=2" does not
  // come back: version still answers the second engine's own "KDL 1.0". The three values come back
  // joined with no separator.
  EXPECT_EQ(second.exchange(var_block("<put>\n:lang=en\n</put>\n<load>\n" + file +
                                      "\n</load>\n<get>\n:lang\n</get>\n<get>\n:user\n</get>\n"
                                      "<get>\nversion\n</get>\n")),
            "deAda LovelaceKDL 1.0");
  // Loading again replaces instead of appending.
  EXPECT_EQ(second.exchange(var_block("<load>\n" + file + "\n</load>\n<get>\n:lang\n</get>\n")),
            "de");
}

}  // namespace
