// The request blocks of the command-line clients (var-client, screen-client,
// daemon-client): each argument becomes one protocol line, and an argument
// that would not arrive as exactly that line is refused before anything is
// sent.
#ifndef KDL_CLIENTS_CLIENT_REQUEST_H_
#define KDL_CLIENTS_CLIENT_REQUEST_H_

#include <string>

// Appends "<tag>\n", each of the `count` entries of `items` as "<item>\n",
// and "</tag>\n" to `body`. Returns true, or false at the first item that
// item_line_fault refuses for the closing tag "</tag>", after
// report_refused_item has named it; `body` is then incomplete and must not be
// sent.
bool append_item_block(std::string* body, const char* prog, const char* tag, char* const* items,
                       int count);

// The name to show in usage texts and messages: argv[0], or `fallback` when
// the argument vector is empty.
const char* program_name(int argc, char* const* argv, const char* fallback);

// True for "--help" and "-h", which print the usage on standard output and
// exit 0 (a usage error prints it on standard error and exits 255).
bool is_help_option(const char* arg);

// What a build_body step returns after printing the asked-for usage.
constexpr int kAskedForHelp = -1;

// Sends `block` (one whole block, its opening and closing tags included) in
// one exchange with the engine and exits: status 0 after a completed
// exchange, 255 when the engine cannot be reached. The connect message is
// "Unable to connect to the installer engine via socket <socket path>".
[[noreturn]] void run_client_block(const std::string& block);

#endif  // KDL_CLIENTS_CLIENT_REQUEST_H_
