// The tokenizer of the client-interface protocol (request_scanner.h). The
// rules match one token at a time in the current mode and name what it
// does (a step); the passes below decide what to do with it. The first
// pass only finds where a request ends while its bytes arrive; the second,
// once it is whole, carries out every step in order.
#include "request_scanner.h"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "exchange_state.h"
#include "protocol_actions.h"
#include "trace.h"

namespace {

enum mode_id : int {
  lTOP, lPPID, lCLIENT,
  lHTML_REQUEST, lHTML_REQUEST_END, lHTML_ACCESS, lARGS, lENV, lPOST,
  lQUIT,
  lSCREEN, lSCREEN_ADDEND, lSCREEN_INSERTNEXT, lSCREEN_ADDAFTER, lSCREEN_SETFINISH, lSCREEN_SETID,
  lVARIABLE, lVAR_FIND, lVAR_GET, lVAR_SAVE, lVAR_LOAD, lVAR_DELETE, lVAR_PUT, lVAR_PUT_VALUE,
  lAUTOMATE,
  lDAEMON, lDAEMON_START, lDAEMON_STATUS, lDAEMON_KILL,
};

// What a token does; `none` for the tags that only change the mode and the
// white space a mode skips.
enum class step {
  none, unknown, end_of_input,
  client_open, client_close, ppid,
  html_open, html_method, html_open_end, html_arg, html_env, html_post,
  quit, quit_open, quit_close,
  screen_open, screen_close, screen_status, screen_remove_to_end, screen_add_end,
  screen_insert_next, screen_add_after, screen_set_finish, screen_set_id,
  variable_open, variable_close, var_debug, var_delete, var_find, var_find_line_end, var_get,
  var_save, var_load, var_put_name, var_put_value,
  automate_open, automate_start, automate_stop, automate_go, automate_status, automate_report,
  automate_last,
  daemon_open, daemon_close, daemon_start_open, daemon_start_close, daemon_status_open,
  daemon_kill_open, daemon_sub_close, daemon_arg, daemon_status, daemon_kill,
};

// Called by the rules when they need a byte past `limit`: the token may then
// be longer than what is in, so the caller is told; as far as the rules go,
// the input ends there.
bool note_limit(bool* hit_limit) {
  *hit_limit = true;
  return false;
}

/*!re2c
  re2c:api:style = free-form;
  re2c:define:YYCTYPE = "unsigned char";
  re2c:define:YYCURSOR = cursor;
  re2c:define:YYLIMIT = limit;
  re2c:define:YYMARKER = marker;
  re2c:define:YYCTXMARKER = context;
  re2c:define:YYFILL = "note_limit(hit_limit)";
  re2c:eof = 0;
  re2c:flags:case-insensitive = 1;
  re2c:indent:top = 1;

  blank = [ \t\n];
  item = [^\n]+;
*/

// Matches the token at `cursor` in `mode`, moving `cursor` past it and
// `mode` on as its rule says. `*hit_limit` is set when the rules looked for
// a byte at `limit` (where a NUL byte must be readable).
step match(int& mode, const unsigned char*& cursor, const unsigned char* limit, bool* hit_limit) {
  const unsigned char* marker = cursor;
  const unsigned char* context = cursor;
  (void)marker;
  (void)context;
  switch (mode) {
    case lTOP:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        blank { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lPPID:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        [0-9]+    { return step::ppid; }
        "</PPID>" { mode = lTOP; return step::none; }
        blank     { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lCLIENT:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "<html_access REQUEST=" { mode = lHTML_REQUEST; return step::html_open; }
        "<quit/>"     { return step::quit; }
        "<quit>"      { mode = lQUIT; return step::quit_open; }
        "<screen>"    { mode = lSCREEN; return step::screen_open; }
        "<variable>"  { mode = lVARIABLE; return step::variable_open; }
        "<automate>"  { mode = lAUTOMATE; return step::automate_open; }
        "<daemon>"    { mode = lDAEMON; return step::daemon_open; }
        blank         { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lHTML_REQUEST:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        ["] [^\n]* ["] { mode = lHTML_REQUEST_END; return step::html_method; }
        blank          { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lHTML_REQUEST_END:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        ">"   { mode = lHTML_ACCESS; return step::html_open_end; }
        blank { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lHTML_ACCESS:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "<args>"         { mode = lARGS; return step::none; }
        "<env>"          { mode = lENV; return step::none; }
        "<post>"         { mode = lPOST; return step::none; }
        "</html_access>" { mode = lCLIENT; return step::none; }
        blank            { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lARGS:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "</args>" { mode = lHTML_ACCESS; return step::none; }
        item      { return step::html_arg; }
        "\n"      { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lENV:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "</env>" { mode = lHTML_ACCESS; return step::none; }
        item     { return step::html_env; }
        "\n"     { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lPOST:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "</post>" { mode = lHTML_ACCESS; return step::none; }
        [^<]+     { return step::html_post; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lQUIT:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "</quit>" { mode = lCLIENT; return step::quit_close; }
        blank     { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lSCREEN:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "<status/>"             { return step::screen_status; }
        "<removetoEnd/>"        { return step::screen_remove_to_end; }
        "<addend>"              { mode = lSCREEN_ADDEND; return step::none; }
        "<insertnext>"          { mode = lSCREEN_INSERTNEXT; return step::none; }
        "<addafter>"            { mode = lSCREEN_ADDAFTER; return step::none; }
        "<setfinish>"           { mode = lSCREEN_SETFINISH; return step::none; }
        "<set_curr_screen_id>"  { mode = lSCREEN_SETID; return step::none; }
        "</screen>"             { mode = lCLIENT; return step::screen_close; }
        blank                   { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lSCREEN_ADDEND:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "</addend>" { mode = lSCREEN; return step::none; }
        item        { return step::screen_add_end; }
        "\n"        { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lSCREEN_INSERTNEXT:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "</insertnext>" { mode = lSCREEN; return step::none; }
        item            { return step::screen_insert_next; }
        "\n"            { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lSCREEN_ADDAFTER:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "</addafter>" { mode = lSCREEN; return step::none; }
        item          { return step::screen_add_after; }
        "\n"          { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lSCREEN_SETFINISH:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "</setfinish>" { mode = lSCREEN; return step::none; }
        item           { return step::screen_set_finish; }
        "\n"           { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lSCREEN_SETID:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "</set_curr_screen_id>" { mode = lSCREEN; return step::none; }
        item                    { return step::screen_set_id; }
        "\n"                    { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lVARIABLE:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "<debug/>"    { return step::var_debug; }
        "<delete>"    { mode = lVAR_DELETE; return step::none; }
        "<find>"      { mode = lVAR_FIND; return step::none; }
        "<get>"       { mode = lVAR_GET; return step::none; }
        "<put>"       { mode = lVAR_PUT; return step::none; }
        "<save>"      { mode = lVAR_SAVE; return step::none; }
        "<load>"      { mode = lVAR_LOAD; return step::none; }
        "</variable>" { mode = lCLIENT; return step::variable_close; }
        blank         { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lVAR_DELETE:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "</delete>" { mode = lVARIABLE; return step::none; }
        item        { return step::var_delete; }
        "\n"        { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lVAR_FIND:
      // A line end at the start of a line is an empty key (every name); the
      // caller tells the two apart.
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "</find>" { mode = lVARIABLE; return step::none; }
        item      { return step::var_find; }
        "\n"      { return step::var_find_line_end; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lVAR_GET:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "</get>" { mode = lVARIABLE; return step::none; }
        item     { return step::var_get; }
        "\n"     { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lVAR_SAVE:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "</save>" { mode = lVARIABLE; return step::none; }
        item      { return step::var_save; }
        "\n"      { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lVAR_LOAD:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "</load>" { mode = lVARIABLE; return step::none; }
        item      { return step::var_load; }
        "\n"      { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lVAR_PUT:
      // A name is the longest run before an "=" on its line; "</put>=" is a
      // name.
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "</put>"          { mode = lVARIABLE; return step::none; }
        [^=\n]+ / "="     { return step::var_put_name; }
        "="               { mode = lVAR_PUT_VALUE; return step::none; }
        blank             { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lVAR_PUT_VALUE:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        item { mode = lVAR_PUT; return step::var_put_value; }
        "\n" { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lAUTOMATE:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "<start/>"    { return step::automate_start; }
        "<stop/>"     { return step::automate_stop; }
        "<go/>"       { return step::automate_go; }
        "<status/>"   { return step::automate_status; }
        "<report/>"   { return step::automate_report; }
        "<last/>"     { return step::automate_last; }
        "</automate>" { mode = lCLIENT; return step::none; }
        blank         { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lDAEMON:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "<start>"   { mode = lDAEMON_START; return step::daemon_start_open; }
        "<status>"  { mode = lDAEMON_STATUS; return step::daemon_status_open; }
        "<kill>"    { mode = lDAEMON_KILL; return step::daemon_kill_open; }
        "</daemon>" { mode = lCLIENT; return step::daemon_close; }
        blank       { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lDAEMON_START:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "</start>" { mode = lDAEMON; return step::daemon_start_close; }
        item       { return step::daemon_arg; }
        "\n"       { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lDAEMON_STATUS:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "</status>" { mode = lDAEMON; return step::daemon_sub_close; }
        item        { return step::daemon_status; }
        "\n"        { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
    case lDAEMON_KILL:
      /*!re2c
        !include "protocol_every_mode_first.re.inc";
        "</kill>" { mode = lDAEMON; return step::daemon_sub_close; }
        item      { return step::daemon_kill; }
        "\n"      { return step::none; }
        !include "protocol_every_mode_last.re.inc";
      */
  }
  return step::end_of_input;
}

// True when `c` can end the longest token of `mode`: an item runs to its
// line end, a post body to the next tag, a variable name to its "=", a
// process id to its last digit. Tokens of other rules are all short.
bool ends_long_token(int mode, unsigned char c) {
  switch (mode) {
    case lPOST:
      return c == '<';
    case lVAR_PUT:
      return c == '=' || c == '\n';
    case lPPID:
      return isdigit(c) == 0;
    case lHTML_REQUEST:
    case lARGS:
    case lENV:
    case lSCREEN_ADDEND:
    case lSCREEN_INSERTNEXT:
    case lSCREEN_ADDAFTER:
    case lSCREEN_SETFINISH:
    case lSCREEN_SETID:
    case lVAR_DELETE:
    case lVAR_FIND:
    case lVAR_GET:
    case lVAR_SAVE:
    case lVAR_LOAD:
    case lVAR_PUT_VALUE:
    case lDAEMON_START:
    case lDAEMON_STATUS:
    case lDAEMON_KILL:
      return c == '\n';
    default:
      return true;
  }
}

// Longer than any tag: a token this long so far can only be its mode's long
// token, which only a byte that ends_long_token() names can end.
constexpr size_t kLongestTag = 64;

const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Bytes that no rule of their mode wants, from where a run starts up to
// where it ends; white space that the mode skips does not end a run.
struct unknown_run {
  size_t start = 0;
  size_t end = 0;  // 0: no run open
  size_t bytes = 0;
};

// The second pass over one request.
class request_pass {
 public:
  explicit request_pass(std::string& bytes) : bytes_(bytes) {}

  void run();

 private:
  // Carries out `what`, matched from `start` to `end`.
  void carry_out(step what, size_t start, size_t end);
  void carry_out_item(step what, const char* text, size_t length);
  void note_unknown(size_t offset);
  void end_unknown_run();
  bool only_blanks(size_t from, size_t to) const;

  std::string& bytes_;
  unknown_run run_;
  size_t unknown_bytes_ = 0;
  size_t unknown_runs_ = 0;
};

// Shown of a run of unknown data in its log line.
constexpr size_t kShownUnknownBytes = 32;

void request_pass::end_unknown_run() {
  if (run_.end == 0) return;
  if (client_log_budget.take() && trace_enabled(kTraceTokenizer | kTraceError)) {
    std::string_view text(bytes_.data() + run_.start, run_.end - run_.start);
    trace_line("Unknown Client Data: %zu byte%s (%s)\n", run_.bytes, run_.bytes == 1 ? "" : "s",
               trace_printable(text, kShownUnknownBytes).c_str());
  }
  run_ = unknown_run();
}

bool request_pass::only_blanks(size_t from, size_t to) const {
  for (size_t i = from; i < to; ++i) {
    char c = bytes_[i];
    if (c != ' ' && c != '\t' && c != '\n') return false;
  }
  return true;
}

// One byte of unknown data at `offset`: it extends the open run when only
// skipped white space lies between them, else it starts a new one.
void request_pass::note_unknown(size_t offset) {
  if (run_.end != 0 && !only_blanks(run_.end, offset)) end_unknown_run();
  if (run_.end == 0) {
    run_.start = offset;
    ++unknown_runs_;
  }
  run_.end = offset + 1;
  ++run_.bytes;
  ++unknown_bytes_;
}

void request_pass::carry_out_item(step what, const char* text, size_t length) {
  switch (what) {
    case step::ppid: on_ppid(text); break;
    case step::html_method: on_html_method(text, length); break;
    case step::html_arg: on_html_arg(text, length); break;
    case step::html_env: on_html_env(text, length); break;
    case step::html_post: on_html_post(text); break;
    case step::screen_add_end: on_screen_add_end(text); break;
    case step::screen_insert_next: on_screen_insert_next(text); break;
    case step::screen_add_after: on_screen_add_after(text); break;
    case step::screen_set_finish: on_screen_set_finish(text); break;
    case step::screen_set_id: on_screen_set_id(text); break;
    case step::var_delete: on_var_delete(text); break;
    case step::var_find: on_var_find(text); break;
    case step::var_get: on_var_get(text); break;
    case step::var_save: on_var_save(text); break;
    case step::var_load: on_var_load(text); break;
    case step::var_put_name: on_var_put_name(text); break;
    case step::var_put_value: on_var_put_value(text); break;
    case step::daemon_arg: on_daemon_arg(text); break;
    case step::daemon_status: on_daemon_status(text); break;
    case step::daemon_kill: on_daemon_kill(text); break;
    default: break;
  }
}

void request_pass::carry_out(step what, size_t start, size_t end) {
  switch (what) {
    case step::none:
      return;
    case step::unknown:
      note_unknown(start);
      return;
    case step::end_of_input:
      end_unknown_run();
      TRACE(kTraceTokenizer, "'<<EOF>>'\n");
      return;
    default:
      break;
  }
  end_unknown_run();
  switch (what) {
    case step::client_open:
      TRACE(kTraceTokenizer, "<client>\n");
      on_client_open();
      return;
    case step::client_close: TRACE(kTraceTokenizer, "</client>\n"); return;
    case step::html_open: on_html_open(); return;
    case step::html_open_end: on_html_open_end(); return;
    case step::quit:
      TRACE(kTraceTokenizer, "</quit>\n");
      on_quit();
      return;
    case step::quit_open:
      TRACE(kTraceTokenizer, "<quit>\n");
      on_quit();
      return;
    case step::quit_close: TRACE(kTraceTokenizer, "</quit>\n"); return;
    case step::screen_open:
      TRACE(kTraceTokenizer, "<screen>\n");
      on_screen_open();
      return;
    case step::screen_close: TRACE(kTraceTokenizer, "</screen>\n"); return;
    case step::screen_status: on_screen_status(); return;
    case step::screen_remove_to_end: on_screen_remove_to_end(); return;
    case step::variable_open:
      TRACE(kTraceTokenizer, "<variable>\n");
      on_variable_open();
      return;
    case step::variable_close:
      TRACE(kTraceTokenizer, "</variable>\n");
      on_variable_close();
      return;
    case step::var_debug: on_var_debug(); return;
    case step::var_find_line_end:
      // At the start of a line: an empty key.
      if (start == 0 || bytes_[start - 1] == '\n') on_var_find("");
      return;
    case step::automate_open:
      TRACE(kTraceTokenizer, "<automate>\n");
      on_automate_open();
      return;
    case step::automate_start: on_automate_start(); return;
    case step::automate_stop: on_automate_stop(); return;
    case step::automate_go: on_automate_go(); return;
    case step::automate_status: on_automate_status(); return;
    case step::automate_report: on_automate_report(); return;
    case step::automate_last: on_automate_last(); return;
    case step::daemon_open:
      TRACE(kTraceTokenizer, "lDAEMON\n");
      TRACE(kTraceTokenizer, "<daemon>\n");
      on_daemon_open();
      return;
    case step::daemon_close:
      TRACE(kTraceTokenizer, "lCLIENT\n");
      TRACE(kTraceTokenizer, "</daemon>\n");
      return;
    case step::daemon_start_open:
      TRACE(kTraceTokenizer, "lDAEMON_START\n");
      on_daemon_start_open();
      return;
    case step::daemon_start_close:
      TRACE(kTraceTokenizer, "lDAEMON\n");
      on_daemon_start_close();
      return;
    case step::daemon_status_open: TRACE(kTraceTokenizer, "lDAEMON_STATUS\n"); return;
    case step::daemon_kill_open: TRACE(kTraceTokenizer, "lDAEMON_KILL\n"); return;
    case step::daemon_sub_close: TRACE(kTraceTokenizer, "lDAEMON\n"); return;
    default:
      break;
  }
  // An item's action takes its text as a string: the byte after it becomes
  // a NUL for the call, as long as the call lasts.
  char* text = &bytes_[start];
  char after = bytes_[end];
  bytes_[end] = '\0';
  carry_out_item(what, text, end - start);
  bytes_[end] = after;
}

void request_pass::run() {
  client_log_budget.reset();
  int mode = lTOP;
  const unsigned char* base = bytes_of(bytes_);
  const unsigned char* limit = base + bytes_.size();
  const unsigned char* cursor = base;
  for (;;) {
    const unsigned char* start = cursor;
    bool hit_limit = false;
    step what = match(mode, cursor, limit, &hit_limit);
    carry_out(what, static_cast<size_t>(start - base), static_cast<size_t>(cursor - base));
    if (what == step::client_close || what == step::end_of_input) break;
  }
  end_unknown_run();
  if (client_log_budget.held_back() > 0)
    TRACE(kTraceTokenizer | kTraceError,
          "%zu more lines about this request not written; unknown data in all: %zu bytes in "
          "%zu runs\n",
          client_log_budget.held_back(), unknown_bytes_, unknown_runs_);
}

}  // namespace

size_t request_end_finder::find(const std::string& bytes, bool input_ended) {
  const unsigned char* base = bytes_of(bytes);
  const unsigned char* limit = base + bytes.size();
  // A long token goes on until a byte that can end it has come.
  if (!input_ended && checked_ > resume_ + kLongestTag) {
    size_t i = checked_;
    while (i < bytes.size() && !ends_long_token(mode_, base[i])) ++i;
    checked_ = i;
    if (i == bytes.size()) return kNotYet;
  }
  const unsigned char* cursor = base + resume_;
  for (;;) {
    const unsigned char* start = cursor;
    const int mode_before = mode_;
    bool hit_limit = false;
    step what = match(mode_, cursor, limit, &hit_limit);
    if (hit_limit && !input_ended) {
      // The token may be longer than what is in: it is matched again, from
      // its start, once more has come.
      mode_ = mode_before;
      resume_ = static_cast<size_t>(start - base);
      checked_ = bytes.size();
      return kNotYet;
    }
    if (what == step::client_close) return static_cast<size_t>(cursor - base);
    if (what == step::end_of_input) return bytes.size();
  }
}

void carry_out_request(std::string& bytes) { request_pass(bytes).run(); }
