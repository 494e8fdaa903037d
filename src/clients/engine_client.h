/* The connection code every engine client compiles in: one exchange of the
 * client-interface protocol over the engine's Unix socket, with retries on
 * connect, a restart when the engine drops the connection while the request
 * is being written, the reply printed to standard output, and failures
 * reported as a plain-text CGI response.
 *
 * Plain C interface, usable from C and C++. Single-threaded: the only
 * asynchronous piece is the SIGPIPE handler. */
#ifndef KDL_CLIENTS_ENGINE_CLIENT_H_
#define KDL_CLIENTS_ENGINE_CLIENT_H_

#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Number of SIGPIPE signals (and other failed writes of the request) seen
 * during the current attempt of an exchange; 0 at the start of each one. */
extern volatile sig_atomic_t got_sigpipe;

/* The engine's socket: the value of KDL_INSTALLER_SOCKET when it is set and
 * not empty, else "/tmp/kdl-installer". The result points into the
 * environment or to a literal; it is not to be freed. */
const char* installer_socket_path(void);

/* Connects a stream socket to the Unix socket at `src`. A refused connect
 * (ECONNREFUSED or EADDRINUSE) is tried again on a new socket after 250 ms,
 * up to 11 attempts in all. A connect that waits because the engine's queue
 * of connections not yet accepted is full waits no longer than the client's
 * time bound (KDL_CLIENT_TIMEOUT, see client_deadline.h) and then fails with
 * EAGAIN. Returns the connected descriptor, or:
 *   -1 when a socket cannot be created;
 *   -(attempts + 2) when connecting failed: -3 after a first attempt that
 *      failed with any other error (a missing socket file, a path too long
 *      for a Unix address: ENAMETOOLONG), -13 after the eleventh refusal.
 * errno holds the error of the failed call on every negative path. */
int serv_connect(const char* src);

/* Reads `in`'s descriptor to end of file in pieces of up to 1023 bytes,
 * within the client's time bound (KDL_CLIENT_TIMEOUT seconds from the call;
 * a bad value of it ends the program as run_exchange says). When anything was
 * read and got_sigpipe is 0, prints the reply (up to its first NUL byte)
 * followed by "\n" to standard output; an empty reply prints nothing. A reply
 * that is a refusal ("Access denied" at its start), or any reply at all when
 * any_reply_is_failure, is a failure instead: it goes to standard error (to
 * standard output too when error_page_on_stdout) and the program exits 255. An
 * interrupted read writes "read warning: (%d) %s\n" to standard error and is
 * retried; any other read error writes "read error: (%d) %s\n" and ends the
 * reply with what was read before. Returns 0, or the error number when a
 * read error came before any byte of reply (the engine went away without
 * answering, e.g. a request left in its backlog at shutdown). Ends the
 * program with status 255 and one line on standard error (and the error
 * page of printerror, without an "Error Code" line, when
 * error_page_on_stdout) when the time bound passes first ("The installer
 * engine did not answer within N seconds (KDL_CLIENT_TIMEOUT).") and when
 * the engine process at the other end (SO_PEERCRED) has ended, is ending or
 * is gone once the reply ends ("The installer engine ended before answering;
 * the request may not have been carried out."): a dead engine's connection
 * ends like an empty reply. Does not close `in`. */
int getResponse(FILE* in);

/* Set by a client whose request has no reply when it succeeds (var-client's
 * --save and --load): what the engine answers then is its error line. */
extern bool any_reply_is_failure;

/* True only in html-gateway, whose standard output goes to the browser: the
 * other clients' output is captured by scripts, which must not take the error
 * page for an answer. */
extern bool error_page_on_stdout;

/* Reports a failure and exits with status 255. When error_page_on_stdout,
 * standard output gets "Content-type: text/plain\n", "Expires: <date>\n",
 * "\n", "<msg>\n\n" and, when both `code` and `err` are non-zero, "Error Code -
 * <code> (<err> - <text of err>)\n". Standard error gets "<msg>\n" and always "Error Code -
 * <code> (<err> - <text of err>)\n\n". The date comes from
 * "/bin/date -u '+%a, %d %b %Y %H:%M:%S %Z'" (run without a shell); when that
 * gives nothing, it is computed here the same way. */
void printerror(const char* msg, int code, int err) __attribute__((noreturn));

/* The SIGPIPE handler: writes "Install Engine has unexpectedly shutdown the
 * socket.  Retrying...\n\n" to standard error, pauses 1 second and adds 1 to
 * got_sigpipe. Uses only async-signal-safe calls. */
void sigpipe(int sig);

/* Performs one exchange with the engine at installer_socket_path() and exits:
 * writes "<PPID><parent pid></PPID>\n", "<client>\n", the `body_len` bytes of
 * `body` and "</client>\n", then prints the reply with getResponse and exits
 * with status 0. When the engine drops the connection while the request is
 * written (SIGPIPE, or a failed write), the whole exchange starts again on a
 * new connection, after the message and pause of `sigpipe`; there is no limit
 * on restarts. Only an engine that refused the request ("Access denied" at
 * the start of what it wrote before closing) is not asked again: its reply is
 * reported as a failure as above, without the message, and the program exits
 * 255. The
 * SIGPIPE handler is installed only while the request is written: a SIGPIPE from standard output
 * while the reply is printed ends the program as usual. A connect failure goes to printerror with
 * `connect_msg`, the code of serv_connect and the error number.
 * Each attempt, from its connect to the end of the reply, is bounded by
 * KDL_CLIENT_TIMEOUT seconds (default 600, see client_deadline.h); past it,
 * and when the engine ended before answering, the program ends as getResponse
 * says. A KDL_CLIENT_TIMEOUT that is set, not empty and not a whole number
 * of seconds from 1 to 86400 ends the program with status 255 before
 * anything is sent:
 * "KDL_CLIENT_TIMEOUT=\"<value>\" is not a whole number of seconds from 1 to
 * 86400; nothing was sent to the engine." */
void run_exchange(const char* connect_msg, const char* body, size_t body_len)
    __attribute__((noreturn));

/* Writes the "Expires:" date for the moment `when` as the date command
 * prints it ("Thu, 01 Jan 1970 00:00:00 UTC") into `buf`, NUL-terminated.
 * Returns 0, or -1 when `size` is too small (buf then holds ""). */
int format_expires_date(time_t when, char* buf, size_t size);

/* Every argument of a command-line client travels as one line of a block in
 * which the engine reads whole lines as items. These checks say why `item`
 * would not arrive as exactly that one item, or return NULL when it would:
 *   "holds a line feed"             - the engine would read two items;
 *   "is empty"                      - the engine skips empty lines;
 *   "would be read as a protocol tag" - the line equals, ignoring case,
 *      `closing_tag` (ending the block early) or one of the tags the engine
 *      reads everywhere: "<PPID>", "<client>", "</client>".
 * The result is a static string. */
const char* item_line_fault(const char* item, const char* closing_tag);

/* As item_line_fault for the name of a put line ("<name>=\"<value>\"");
 * the engine reads the name up to the first "=", so a name must not hold
 * one ("holds \"=\""), nor be empty or hold a line feed. */
const char* put_name_fault(const char* name);

/* Writes "<prog>: argument \"<item>\" <why>; nothing was sent to the
 * engine\n" to standard error, each line feed of `item` shown as "\n", so
 * the message stays one line. */
void report_refused_item(const char* prog, const char* item, const char* why);

#ifdef __cplusplus
}
#endif

#endif /* KDL_CLIENTS_ENGINE_CLIENT_H_ */
