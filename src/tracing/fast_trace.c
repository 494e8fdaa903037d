/* fast-trace: thread set-up and clean-up, and the trace writer process. */
#define _GNU_SOURCE
#include "fast_trace.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fast_trace_event.h"
#include "fast_trace_sem.h"

__thread struct ltt_trace_area* thread_trace_info __attribute__((tls_model("initial-exec")));

/* The writer process's state; each writer has its own copy after the fork. */
static int role; /* 0 in the traced process, 1 in a writer process */
static pid_t traced_tid;
static volatile sig_atomic_t traced_pid; /* 0 once the traced process is gone */
static pid_t traced_process;             /* traced_pid as it was, for the file name */
static volatile sig_atomic_t parent_exited;
static char identifier_name[4096];
static char outfile_name[4096];
static int fd_process = -1;
static off_t file_size; /* bytes of whole sub-buffers in the file */
static int lifeline = -1;               /* see "The lifeline" below */

/* Set while the thread creates its area and writer process: a fork handler
 * of the program, instrumented, would otherwise set the thread up again
 * from inside its own set-up, without end. */
static __thread int setting_up;

/* Runs the clean-up when a thread set up by ltt_thread_init() ends. */
static pthread_key_t cleanup_key;
static pthread_once_t cleanup_key_once = PTHREAD_ONCE_INIT;
static int cleanup_key_made;

/* "what: reason\n" on standard error in one write, as perror prints it. The
 * writer process is forked from a threaded program, so it avoids stdio, whose
 * locks may have been held by another thread at the fork. */
static void report_error(const char* what) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
  const char* reason = strerrordesc_np(errno); /* no locale, no lock */
  if (reason == NULL) reason = "Unknown error";
#else
  const char* reason = strerror(errno);
#endif
  struct iovec parts[4] = {
      {(void*)what, strlen(what)},
      {(void*)": ", 2},
      {(void*)reason, strlen(reason)},
      {(void*)"\n", 1},
  };
  ssize_t ignored = writev(STDERR_FILENO, parts, 4);
  (void)ignored;
}

/* Appends the decimal digits of `value` at `out`; returns the new end. */
static char* append_decimal(char* out, unsigned long long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

/* ---- the trace writer process ---- */

/* Only the traced process's own signals count: the writer may be sent the
 * same signals by others (pkill -USR2 of the program's name). */
static int from_traced_process(const siginfo_t* info) {
  return info->si_code == SI_USER && info->si_pid == traced_process;
}

static void handler_sigusr1(int signo, siginfo_t* info, void* context) {
  (void)signo;
  (void)info;
  (void)context;
}

static void handler_sigusr2(int signo, siginfo_t* info, void* context) {
  (void)signo;
  (void)context;
  if (from_traced_process(info)) parent_exited = 1;
}

static void install_handler(int signo, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, signo);
  sigaction(signo, &action, NULL);
}

/* Ends a writer process that cannot reach its trace directory. The flag and
 * the extra count tell the event writer, which may be waiting for a free
 * sub-buffer, that nobody will free one any more. */
static void __attribute__((noreturn)) exit_early(struct ltt_trace_area* area) {
  __atomic_store_n(&area->writer_gone, 1, __ATOMIC_RELEASE);
  ltt_sem_post(&area->free_subbuffers);
  _exit(255);
}

/* Changes into the trace directory. Refuses a symbolic link, and a directory
 * that others may write to without the restricted-deletion bit, where they
 * could remove or replace the traces. Returns 0 or -1 with errno set. */
static int enter_trace_directory(void) {
  const int fd = open(LTT_TRACE_DIRECTORY, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status;
  int result = fstat(fd, &status);
  if (result == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
      (status.st_mode & S_ISVTX) == 0) {
    errno = EPERM;
    result = -1;
  }
  if (result == 0) result = fchdir(fd);
  const int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

/* Makes the trace directory, names the file and creates it. A name that
 * exists already (file or link) is never opened: fd_process stays -1, the
 * write fails and the next sub-buffer tries again with a new time. */
static void open_output(struct ltt_trace_area* area) {
  umask(0);
  if (mkdir(LTT_TRACE_DIRECTORY, S_IRWXU | S_IRWXG | S_IRWXO | S_ISVTX) != 0 && errno != EEXIST) {
    report_error("LTT Error in creating output (mkdir)");
    exit_early(area);
  }
  if (enter_trace_directory() != 0) {
    report_error("LTT Error in creating output (chdir)");
    exit_early(area);
  }
  char* end = append_decimal(identifier_name, (unsigned long)traced_tid);
  *end++ = '.';
  end = append_decimal(end, (unsigned long)traced_process);
  *end++ = '.';
  end = append_decimal(end, ltt_fast_trace_stored_time(ltt_fast_trace_now()));
  *end = '\0';
  memcpy(outfile_name, LTT_TRACE_FILE_PREFIX, sizeof LTT_TRACE_FILE_PREFIX - 1);
  memcpy(outfile_name + sizeof LTT_TRACE_FILE_PREFIX - 1, identifier_name,
         (size_t)(end - identifier_name) + 1);
  fd_process = open(outfile_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  file_size = 0;
}

/* Appends one whole sub-buffer. On failure the sub-buffer is lost, and a
 * partial write is cut off again, so that the file stays a sequence of whole
 * sub-buffers that a reader can walk. */
static void write_subbuffer(const uint8_t* data) {
  size_t done = 0;
  while (done < LTT_SUBBUFFER_SIZE) {
    const ssize_t n =
        pwrite(fd_process, data + done, LTT_SUBBUFFER_SIZE - done, file_size + (off_t)done);
    if (n > 0) {
      done += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    report_error("Error in writing to file");
    if (done > 0 && ftruncate(fd_process, file_size) != 0) report_error("Error in writing to file");
    return;
  }
  file_size += LTT_SUBBUFFER_SIZE;
}

/* Writes the oldest unread sub-buffer when it is complete and the event
 * writer has left it. Returns -11 when there is nothing to write, -5 when the
 * event writer moved `read_offset` during the write, 0 after a write once the
 * traced thread is gone, and 1 after a write while it lives (one count of
 * `free_subbuffers` returned). */
static int read_subbuffer(struct ltt_trace_area* area) {
  const uint32_t mask = ~(LTT_SUBBUFFER_SIZE - 1u);
  const uint32_t read = __atomic_load_n(&area->read_offset, __ATOMIC_ACQUIRE);
  const uint32_t index = ltt_ft_index(read);
  if (!ltt_ft_complete(area, index) ||
      (__atomic_load_n(&area->write_offset, __ATOMIC_ACQUIRE) & mask) == (read & mask))
    return -11;
  if (fd_process < 0) open_output(area);
  write_subbuffer(area->buffer + (size_t)index * LTT_SUBBUFFER_SIZE);
  uint32_t expected = read;
  if (!__atomic_compare_exchange_n(&area->read_offset, &expected, ltt_ft_boundary_after(read), 0,
                                   __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
    return -5;
  if (traced_pid == 0 || parent_exited) return 0;
  if (ltt_sem_post(&area->free_subbuffers) != 0) {
    ssize_t ignored = write(STDOUT_FILENO, "error in sem_post", 17);
    (void)ignored;
  }
  return 1;
}

/* The end of the records in sub-buffer `index` that lie wholly before byte
 * `limit` of it, walking them from its header. */
static uint32_t records_end(struct ltt_trace_area* area, uint32_t index, uint32_t limit) {
  const uint8_t* base = area->buffer + (size_t)index * LTT_SUBBUFFER_SIZE;
  const uint32_t start = index * LTT_SUBBUFFER_SIZE;
  uint32_t at = LTT_SUBBUFFER_HEADER_SIZE;
  for (;;) {
    const uint32_t header = at + ltt_ft_padding(area, start + at);
    if (header + LTT_EVENT_HEADER_SIZE > limit) return at;
    uint16_t payload;
    memcpy(&payload, base + header + offsetof(struct ltt_event_header, payload_size),
           sizeof payload);
    const uint32_t next = header + LTT_EVENT_HEADER_SIZE + payload;
    if (next > limit) return at;
    at = next;
  }
}

/* Makes the unread sub-buffer starting at running position `start` complete
 * once the traced thread is gone, when the thread died inside the event
 * writer: no commit will come any more. A sub-buffer never closed (the
 * thread died between reserving the next one and closing this) is closed
 * behind its committed bytes; a record reserved but not committed is cut off
 * with the unused count, so that the file holds exactly the committed events
 * and still decodes. Returns 1 for a sub-buffer that holds nothing, not even
 * its header: it is not to be written. */
static int settle_subbuffer(struct ltt_trace_area* area, uint32_t start, uint32_t t) {
  const uint32_t index = ltt_ft_index(start);
  const uint32_t reserved = __atomic_load_n(&area->reserved_bytes[index], __ATOMIC_ACQUIRE);
  const uint32_t committed = __atomic_load_n(&area->committed_bytes[index], __ATOMIC_ACQUIRE);
  if ((int32_t)(reserved - committed) < 0) {
    ltt_ft_close_subbuffer(area, start + (committed - reserved), t);
    return 0;
  }
  if (reserved == committed) return 0;
  struct ltt_subbuffer_header* header = ltt_ft_header(area, index);
  const uint32_t used = LTT_SUBBUFFER_SIZE - header->unused_bytes % LTT_SUBBUFFER_SIZE;
  const uint32_t missing = reserved - committed;
  __atomic_add_fetch(&area->committed_bytes[index], missing, __ATOMIC_ACQ_REL);
  /* Not even its header was committed: the thread died entering it. */
  if (missing + LTT_SUBBUFFER_HEADER_SIZE > used) return 1;
  header->unused_bytes = LTT_SUBBUFFER_SIZE - records_end(area, index, used - missing);
  return 0;
}

/* Closes the sub-buffer the traced thread left open, once it is gone, and
 * settles every unread one. */
static void final_flush(struct ltt_trace_area* area) {
  const uint32_t t = ltt_fast_trace_now();
  if (t == 0) return;
  for (;;) {
    const uint32_t old = __atomic_load_n(&area->write_offset, __ATOMIC_ACQUIRE);
    if (old % LTT_SUBBUFFER_SIZE == 0) break;
    uint32_t expected = old;
    if (!__atomic_compare_exchange_n(&area->write_offset, &expected, ltt_ft_boundary_after(old), 0,
                                     __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      continue;
    /* No one to wake: this process is the one that writes it out. */
    ltt_ft_close_subbuffer(area, old, t);
    break;
  }
  const uint32_t end = __atomic_load_n(&area->write_offset, __ATOMIC_ACQUIRE);
  uint32_t start = __atomic_load_n(&area->read_offset, __ATOMIC_ACQUIRE);
  for (int n = 0; n < (int)LTT_SUBBUFFER_COUNT && start != end; ++n, start += LTT_SUBBUFFER_SIZE) {
    /* Only the last sub-buffer can have been entered without its header:
     * taking it back from the write position keeps it out of the file. */
    if (settle_subbuffer(area, start, t))
      __atomic_store_n(&area->write_offset, start, __ATOMIC_RELEASE);
  }
}

/* The writer holds none of the traced program's files or sockets open (a
 * reader waiting for the end of a pipe, or a lock, would wait for it too),
 * only the read end of the lifeline, `keep`. */
static void close_inherited_descriptors(int keep) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  if (keep < 3 && close_range(3, ~0u, 0) == 0) return;
  if (keep >= 3 && (keep == 3 || close_range(3, (unsigned)keep - 1, 0) == 0) &&
      close_range((unsigned)keep + 1, ~0u, 0) == 0)
    return;
#endif
  const long limit = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < limit && fd < 65536; ++fd)
    if (fd != keep) close((int)fd);
}

/* Whether the traced process still runs the image that holds `area`: it
 * exists and still maps the area (after an exec or at its exit it does
 * not). Read from /proc/PID/maps, whose lines start with the mapping's
 * address in hexadecimal. */
static int traced_image_present(const struct ltt_trace_area* area) {
  char path[64] = "/proc/";
  char* end = append_decimal(path + 6, (unsigned long)traced_process);
  memcpy(end, "/maps", 6);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT && (kill(traced_process, 0) == 0 || errno != ESRCH);

  char wanted[24];
  const uintptr_t address = (uintptr_t)area;
  int digits = 0;
  for (uintptr_t v = address; v != 0 || digits == 0; v >>= 4) ++digits;
  for (int i = digits - 1, j = 0; i >= 0; --i, ++j)
    wanted[j] = "0123456789abcdef"[(address >> (4 * i)) & 15];
  wanted[digits] = '-';
  const size_t wanted_size = (size_t)digits + 1;

  char buffer[4096];
  size_t held = 0;
  int at_line_start = 1, found = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer + held, sizeof buffer - held);
    if (n <= 0) break;
    held += (size_t)n;
    size_t i = 0;
    for (; i < held; ++i) {
      if (at_line_start) {
        if (held - i < wanted_size) break; /* the rest comes with the next read */
        if (memcmp(buffer + i, wanted, wanted_size) == 0) found = 1;
      }
      at_line_start = buffer[i] == '\n';
    }
    memmove(buffer, buffer + i, held - i);
    held -= i;
    if (found) break;
  }
  close(fd);
  return found;
}

/* Notes the end of the traced thread's image (exit or exec), or of the
 * thread's tracing (its clean-up unmapped the area): traced_pid 0. */
static void check_traced_image(const struct ltt_trace_area* area) {
  if (!traced_image_present(area)) traced_pid = 0;
}

#define LTT_FT_CHECK_PERIOD_NS 3000000000ull

static uint64_t monotonic_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec;
}

/* The writer's own name, so that killall or pkill of the program's name
 * leaves it alone: the program's name, cut to fit, and "-trace". */
static void take_writer_name(void) {
  char name[16];
  const char* program = program_invocation_short_name;
  size_t n = strlen(program);
  if (n > sizeof name - 7) n = sizeof name - 7;
  memcpy(name, program, n);
  memcpy(name + n, "-trace", 7);
  prctl(PR_SET_NAME, (unsigned long)name, 0, 0, 0);
}

/* The writer process, forked by ltt_rw_init() (see start_writer), entered
 * with every signal blocked.
 *
 * How it learns that its thread is gone: the traced thread's clean-up sends
 * SIGUSR2; the end of the whole process or an exec closes the write end of
 * the lifeline, a pipe that only the traced process holds, which wakes the
 * wait at once; and every 3 seconds (the wait's timeout, not an alarm
 * signal, whose handler a sanitizer runtime may hold back until the next
 * call it knows) it looks whether the process still maps the area, for a
 * program that closed the lifeline itself. Signals other than SIGUSR1 and
 * SIGUSR2 stay blocked for good, so that what a program gets (Ctrl-C,
 * killall of its name) does not end its writers with it. */
static void __attribute__((noreturn))
run_writer(struct ltt_trace_area* area, int lifeline_read, pid_t tid, pid_t pid) {
  role = 1;
  traced_tid = tid;
  traced_pid = pid;
  traced_process = pid;
  if (setsid() < 0) report_error("Error setting sid");
  lifeline = lifeline_read;
  close_inherited_descriptors(lifeline);
  take_writer_name();
  install_handler(SIGUSR1, handler_sigusr1);
  install_handler(SIGUSR2, handler_sigusr2);

  sigset_t wait_mask;
  sigfillset(&wait_mask);
  sigdelset(&wait_mask, SIGUSR1);
  sigdelset(&wait_mask, SIGUSR2);
  uint64_t next_check = monotonic_ns() + LTT_FT_CHECK_PERIOD_NS;
  for (;;) {
    const uint64_t now = monotonic_ns();
    if (now >= next_check) {
      check_traced_image(area);
      next_check = now + LTT_FT_CHECK_PERIOD_NS;
    }
    if (traced_pid == 0 || parent_exited) break;
    const uint64_t left = next_check - now;
    const struct timespec timeout = {(time_t)(left / 1000000000u), (long)(left % 1000000000u)};
    struct pollfd watch = {lifeline, POLLIN, 0};
    const int ready = ppoll(&watch, lifeline >= 0 ? 1 : 0, &timeout, &wait_mask);
    if (ready < 0 && errno != EINTR) report_error("LTT Error in sigsuspend\n");
    if (ready > 0) {
      /* The end of the pipe, or the program closed or reused its end. */
      close(lifeline);
      lifeline = -1;
      check_traced_image(area);
    }
    if (traced_pid == 0 || parent_exited) break;
    /* Every complete sub-buffer, not just one: the wake-ups of two that were
     * completed while this process was busy or waiting for a processor
     * arrive as one signal, and the one left behind would keep the thread
     * waiting for a free sub-buffer at each of its later ones. */
    while (read_subbuffer(area) >= 0) {
    }
  }

  final_flush(area);
  while (read_subbuffer(area) == 0) {
  }
  if (fd_process >= 0) close(fd_process);
  /* A process that died while its thread waited leaves that count of
   * waiters behind: nobody waits any more, so only a live process's
   * semaphore is checked. */
  if (traced_pid != 0 && ltt_sem_destroy(&area->free_subbuffers) != 0)
    report_error("error in sem_destroy");
  munmap(area, sizeof *area);
  /* Not exit(): the stdio buffers and exit handlers are the traced
   * program's, copied by the fork; running them here would repeat its
   * output. */
  _exit(0);
}

/* ---- the traced process ---- */

/* The lifeline: a pipe per traced process. The process holds both ends
 * (close-on-exec) and gives the read end to every writer it starts; when
 * the process ends or calls exec, its write end closes and every writer's
 * wait ends at once. A forked child closes its copies, so that it does not
 * hold its parent's lifeline, and makes its own. */
static pthread_mutex_t lifeline_lock = PTHREAD_MUTEX_INITIALIZER;
static int lifeline_ends[2] = {-1, -1};
static struct stat lifeline_status; /* to know the pipe again */

static int lifeline_is_ours(int fd) {
  struct stat status;
  return fd >= 0 && fstat(fd, &status) == 0 && status.st_dev == lifeline_status.st_dev &&
         status.st_ino == lifeline_status.st_ino;
}

/* The read end to hand to a new writer; makes the pipe the first time, and
 * again when the program has closed it. -1 when there is none (the writer
 * then relies on the 3-second check). */
static int lifeline_read_end(void) {
  pthread_mutex_lock(&lifeline_lock);
  if (!lifeline_is_ours(lifeline_ends[0]) || !lifeline_is_ours(lifeline_ends[1])) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0 && fstat(ends[0], &lifeline_status) == 0) {
      lifeline_ends[0] = ends[0];
      lifeline_ends[1] = ends[1];
    } else {
      lifeline_ends[0] = lifeline_ends[1] = -1;
    }
  }
  const int fd = lifeline_ends[0];
  pthread_mutex_unlock(&lifeline_lock);
  return fd;
}

static void drop_parent_lifeline(void) {
  for (int i = 0; i < 2; ++i) {
    if (lifeline_is_ours(lifeline_ends[i])) close(lifeline_ends[i]);
    lifeline_ends[i] = -1;
  }
  pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
  lifeline_lock = unlocked; /* another thread may have held it at the fork */
}

#if defined(__SANITIZE_THREAD__)
#define LTT_FT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LTT_FT_THREAD_SANITIZER 1
#endif
#endif

/* A fork that runs none of the program's fork handlers: the writer must not
 * run them (an instrumented handler would trace, and set up a writer of its
 * own), nor the set-up in the traced thread. Where there is no such fork,
 * and under the thread sanitizer, whose runtime must see every fork (it does
 * not know _Fork, and its locks may be held by other threads at the fork),
 * the handlers run, but `setting_up`, inherited by the child, keeps them
 * from tracing or setting up again. */
static pid_t fork_without_handlers(void) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34) && \
    !defined(LTT_FT_THREAD_SANITIZER)
  return _Fork();
#else
  return fork();
#endif
}

/* Starts the writer process as a grandchild: a middle process forks it and
 * ends at once, so that the writer is no child of the traced program (whose
 * wait(NULL) loop would wait for it too), and is adopted by the nearest
 * subreaper or init. The middle process leaves the writer's process id in
 * the area. Returns it, or -1. */
static pid_t start_writer(struct ltt_trace_area* area, pid_t tid, pid_t pid) {
  const int lifeline_read = lifeline_read_end();
  area->writer_pid = -1;
  const pid_t middle = fork_without_handlers();
  if (middle == 0) {
    const pid_t writer = fork_without_handlers();
    if (writer == 0) run_writer(area, lifeline_read, tid, pid);
    const int error = errno;
    __atomic_store_n(&area->writer_pid, writer, __ATOMIC_RELEASE);
    _exit(writer < 0 ? error : 0);
  }
  if (middle < 0) return -1;
  /* Polled, not waited for: a program that ignores SIGCHLD never sees the
   * middle process as a zombie, and another thread's wait may reap it; in
   * both cases waitpid reports no child once it has ended. */
  int status = 0;
  for (;;) {
    const pid_t reaped = waitpid(middle, &status, WNOHANG);
    if (reaped == middle) break;
    if (reaped < 0 && errno != EINTR) break;
    const struct timespec pause = {0, 20000};
    nanosleep(&pause, NULL);
  }
  const pid_t writer = __atomic_load_n(&area->writer_pid, __ATOMIC_ACQUIRE);
  if (writer < 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0) errno = WEXITSTATUS(status);
  return writer;
}

void ltt_rw_init(void) {
  /* The writer process never traces, and set-up does not nest. */
  if (role != 0 || setting_up) return;
  setting_up = 1;
  const pid_t pid = getpid();
  const pid_t tid = (pid_t)syscall(SYS_gettid);

  struct ltt_trace_area* area = (struct ltt_trace_area*)mmap(
      NULL, sizeof *area, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) {
    report_error("LTT Error in mapping the trace area");
    setting_up = 0;
    return;
  }
  memset(area, 0, offsetof(struct ltt_trace_area, buffer));
  if (ltt_sem_init(&area->free_subbuffers, LTT_SUBBUFFER_COUNT) != 0)
    report_error("error in sem_init");
  area->buffer_size = LTT_BUFFER_SIZE;
  area->subbuffer_size = LTT_SUBBUFFER_SIZE;
  area->buffer_start = (uint32_t)(uintptr_t)area->buffer;
  ltt_ft_write_open_header(area, 0, ltt_fast_trace_now());
  __atomic_store_n(&area->ready, 1, __ATOMIC_RELEASE);

  /* No handler may run in either process before it is ready. */
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  const pid_t writer = start_writer(area, tid, pid);
  if (writer < 0) {
    report_error("LTT Error in forking fast-trace");
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    munmap(area, sizeof *area);
    setting_up = 0;
    return;
  }
  thread_trace_info = area;
  pthread_sigmask(SIG_SETMASK, &previous, NULL);
  setting_up = 0;
}

static void cleanup_at_thread_end(void* value) {
  (void)value;
  ltt_usertrace_fast_cleanup(NULL);
}

static void make_cleanup_key(void) {
  cleanup_key_made = pthread_key_create(&cleanup_key, cleanup_at_thread_end) == 0;
}

void ltt_thread_init(void) {
  if (thread_trace_info != NULL || role != 0 || setting_up) return;
  /* A thread-specific value with a destructor: the clean-up runs however the
   * thread ends (pthread_exit, cancellation or return from its function),
   * so no writer process outlives its thread. Set again on every set-up, in
   * case the thread is traced again after a clean-up. */
  pthread_once(&cleanup_key_once, make_cleanup_key);
  if (cleanup_key_made) pthread_setspecific(cleanup_key, &cleanup_key);
  ltt_rw_init();
}

void ltt_usertrace_fast_buffer_switch(void) {
  struct ltt_trace_area* area = thread_trace_info;
  if (area == NULL || area->writer_pid <= 0 ||
      __atomic_load_n(&area->writer_gone, __ATOMIC_ACQUIRE))
    return;
  kill(area->writer_pid, SIGUSR1);
}

void(ltt_usertrace_fast_cleanup)(void* unused) {
  (void)unused;
  struct ltt_trace_area* area = thread_trace_info;
  if (area == NULL) return;
  thread_trace_info = NULL;
  if (area->writer_pid > 0 && !__atomic_load_n(&area->writer_gone, __ATOMIC_ACQUIRE))
    kill(area->writer_pid, SIGUSR2);
  munmap(area, sizeof *area);
}

/* A child forked by the traced program inherits the forking thread's area
 * pointer; writing into it would mix its events into the parent's buffer,
 * and its exit-time clean-up would stop the parent's writer process. The
 * child drops its copy and gets an area of its own at its first event; it
 * also lets go of its parent's lifeline, whose end would otherwise wait for
 * the child too. */
static void forget_parent_area(void) {
  if (setting_up) return; /* a fork of the set-up itself (see fork_without_handlers) */
  drop_parent_lifeline();
  struct ltt_trace_area* area = thread_trace_info;
  if (area == NULL) return;
  thread_trace_info = NULL;
  munmap(area, sizeof *area);
}

__attribute__((constructor)) void __ltt_usertrace_fast_init(void) {
  pthread_atfork(NULL, NULL, forget_parent_area);
  /* Instrumented constructors that ran first may have set the thread up. */
  if (thread_trace_info == NULL) ltt_rw_init();
}

__attribute__((destructor)) void __ltt_usertrace_fast_fini(void) {
  if (role == 0) ltt_usertrace_fast_cleanup(NULL);
}
