/* fast-trace: thread set-up and clean-up, and the trace writer process. */
#define _GNU_SOURCE
#include "fast_trace.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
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

static void handler_sigusr1(int signo) { (void)signo; }

static void handler_sigusr2(int signo) {
  (void)signo;
  parent_exited = 1;
}

static void handler_sigalarm(int signo) {
  (void)signo;
  const int saved = errno;
  if (getppid() != traced_pid) traced_pid = 0;
  alarm(3);
  errno = saved;
}

static void install_handler(int signo, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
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

/* Closes the sub-buffer the traced thread left open, once it is gone. */
static void final_flush(struct ltt_trace_area* area) {
  for (;;) {
    const uint32_t t = ltt_fast_trace_now();
    if (t == 0) return;
    const uint32_t old = __atomic_load_n(&area->write_offset, __ATOMIC_ACQUIRE);
    if (old % LTT_SUBBUFFER_SIZE == 0) return;
    uint32_t expected = old;
    if (!__atomic_compare_exchange_n(&area->write_offset, &expected, ltt_ft_boundary_after(old), 0,
                                     __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      continue;
    /* No one to wake: this process is the one that writes it out. */
    ltt_ft_close_subbuffer(area, old, t);
    return;
  }
}

/* The writer holds none of the traced program's files or sockets open (a
 * reader waiting for the end of a pipe, or a lock, would wait for it too). */
static void close_inherited_descriptors(void) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  if (close_range(3, ~0u, 0) == 0) return;
#endif
  const long limit = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < limit && fd < 65536; ++fd) close((int)fd);
}

/* The writer process: the child forked by ltt_rw_init(), entered with every
 * signal blocked. `traced_mask` is the traced thread's signal mask. */
static void __attribute__((noreturn))
run_writer(struct ltt_trace_area* area, const sigset_t* traced_mask, pid_t tid, pid_t pid) {
  role = 1;
  traced_tid = tid;
  traced_pid = pid;
  traced_process = pid;
  if (setsid() < 0) report_error("Error setting sid");
  close_inherited_descriptors();
  install_handler(SIGUSR1, handler_sigusr1);
  install_handler(SIGUSR2, handler_sigusr2);
  install_handler(SIGALRM, handler_sigalarm);
  alarm(3);

  /* The thread's own mask may block the three signals that wake the writer;
   * they must get through or the writer would sleep for ever. */
  sigset_t wait_mask = *traced_mask;
  sigdelset(&wait_mask, SIGUSR1);
  sigdelset(&wait_mask, SIGUSR2);
  sigdelset(&wait_mask, SIGALRM);
  for (;;) {
    if (sigsuspend(&wait_mask) != -1) report_error("LTT Error in sigsuspend\n");
    if (traced_pid == 0 || parent_exited) break;
    while (read_subbuffer(area) == 0) {
    }
  }

  final_flush(area);
  while (read_subbuffer(area) == 0) {
  }
  if (fd_process >= 0) close(fd_process);
  if (ltt_sem_destroy(&area->free_subbuffers) != 0) report_error("error in sem_destroy");
  munmap(area, sizeof *area);
  /* Not exit(): the stdio buffers and exit handlers are the traced
   * program's, copied by the fork; running them here would repeat its
   * output. */
  _exit(0);
}

/* ---- the traced process ---- */

void ltt_rw_init(void) {
  const pid_t pid = getpid();
  const pid_t tid = (pid_t)syscall(SYS_gettid);

  struct ltt_trace_area* area = (struct ltt_trace_area*)mmap(
      NULL, sizeof *area, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) {
    report_error("LTT Error in mapping the trace area");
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
  const pid_t child = fork();
  if (child == 0) run_writer(area, &previous, tid, pid);
  if (child < 0) {
    report_error("LTT Error in forking fast-trace");
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    munmap(area, sizeof *area);
    return;
  }
  area->writer_pid = child;
  thread_trace_info = area;
  pthread_sigmask(SIG_SETMASK, &previous, NULL);
}

static void cleanup_at_thread_end(void* value) {
  (void)value;
  ltt_usertrace_fast_cleanup(NULL);
}

static void make_cleanup_key(void) {
  cleanup_key_made = pthread_key_create(&cleanup_key, cleanup_at_thread_end) == 0;
}

void ltt_thread_init(void) {
  if (thread_trace_info != NULL) return;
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

void ltt_usertrace_fast_cleanup(void* unused) {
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
 * child drops its copy and gets an area of its own at its first event. */
static void forget_parent_area(void) {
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
