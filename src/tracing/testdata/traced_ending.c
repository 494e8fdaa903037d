/* A traced program for the tests of how traced programs end: by exit()
 * while threads trace, by a signal, by exec, dying inside the event writer
 * or while waiting for a free sub-buffer, with a dead writer process, and
 * reaping all its children with wait(NULL).
 *
 * Threads count their events in a shared counter file (argv[2]), which the
 * test reads after the program has gone: per thread its id, the events it
 * started and the events that returned. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "fast_trace_event.h"

#define FACILITY 5
#define THREADS 4

static const char usage[] =
    "usage: traced_ending busy-threads COUNTS exit|wait | die-reserved COUNTS inside|before-close|"
    "before-header |\n"
    "       exec COUNTS | writer-killed COUNTS | die-waiting COUNTS | wait-all COUNTS |"
    " cleanup-no-arg COUNTS\n";

/* One slot of the counter file per thread. */
struct counter {
  uint32_t tid;
  uint32_t started; /* events begun */
  uint32_t done;    /* events whose write returned 0 */
  uint32_t dropped; /* events whose write returned -1 */
};

static struct counter* counters;

static long thread_id(void) { return (long)syscall(SYS_gettid); }

static void sleep_ms(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}

static int map_counters(const char* path) {
  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, 4096) != 0) return -1;
  counters = (struct counter*)mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd); /* the mapping stays without its descriptor */
  return counters == MAP_FAILED ? -1 : 0;
}

/* Event 1 carrying `seq` in a 16-byte payload, counted in `slot`. */
static int traced_step(struct counter* slot, uint32_t seq) {
  const uint32_t words[4] = {seq, seq, seq, seq};
  __atomic_store_n(&slot->started, seq + 1, __ATOMIC_SEQ_CST);
  const int result = ltt_fast_trace_event(FACILITY, 1, words, sizeof words);
  if (result == 0)
    __atomic_store_n(&slot->done, slot->done + 1, __ATOMIC_SEQ_CST);
  else
    __atomic_store_n(&slot->dropped, slot->dropped + 1, __ATOMIC_SEQ_CST);
  return result;
}

static void trace_events(struct counter* slot, uint32_t count) {
  slot->tid = (uint32_t)thread_id();
  for (uint32_t seq = 0; seq < count; ++seq) traced_step(slot, seq);
}

/* ---- busy-threads: four threads trace without end; the program then
 * exits from main, or waits to be killed. ---- */

static void* busy_thread(void* arg) {
  struct counter* slot = (struct counter*)arg;
  slot->tid = (uint32_t)thread_id();
  for (uint32_t seq = 0;; ++seq) traced_step(slot, seq);
  return NULL;
}

static int busy_threads(const char* mode) {
  pthread_t threads[THREADS];
  for (int i = 0; i < THREADS; ++i)
    if (pthread_create(&threads[i], NULL, busy_thread, &counters[i]) != 0) return 1;
  /* Enough for several sub-buffers of each thread to have gone to the file. */
  for (int i = 0; i < THREADS; ++i)
    while (__atomic_load_n(&counters[i].done, __ATOMIC_SEQ_CST) < 100000) sleep_ms(1);
  if (strcmp(mode, "exit") == 0) exit(0);
  for (;;) pause();
}

/* ---- die-reserved: the thread dies inside the event writer, after its
 * reservation and before its commit, at one of three places. ---- */

static int die_reserved(const char* where) {
  struct ltt_trace_area* area = thread_trace_info;
  /* A first sub-buffer to the file, then some events in the second. */
  trace_events(&counters[0], 40000);
  const uint32_t old = area->write_offset;
  const uint32_t record = ltt_ft_padding(area, old) + LTT_EVENT_HEADER_SIZE + 16;
  if (strcmp(where, "inside") == 0) {
    /* Reserved in the open sub-buffer, header half written. */
    area->write_offset = old + record;
    memset(area->buffer + old % LTT_BUFFER_SIZE, 0x5a, 6);
  } else {
    /* A record that opens the next sub-buffer, reserved before this one is
     * closed, or closed but before the next one's header is written. As the
     * event writer does, it first takes a free sub-buffer. */
    ltt_sem_wait(&area->free_subbuffers);
    const uint32_t begin = ltt_ft_boundary_after(old) + LTT_SUBBUFFER_HEADER_SIZE;
    area->write_offset = begin + ltt_ft_padding(area, begin) + LTT_EVENT_HEADER_SIZE + 16;
    if (strcmp(where, "before-header") == 0)
      ltt_ft_close_subbuffer(area, old, ltt_fast_trace_now());
  }
  printf("events %u\n", counters[0].done);
  fflush(stdout);
  kill(getpid(), SIGKILL);
  return 1;
}

/* ---- exec: events, then the process becomes another program. ---- */

static int exec_other(void) {
  trace_events(&counters[0], 30000);
  printf("events %u\n", counters[0].done);
  fflush(stdout);
  execl("/bin/sleep", "sleep", "60", (char*)NULL);
  return 1;
}

/* ---- writer-killed: the thread's writer process dies by a signal while the
 * thread keeps tracing; its events are then dropped and counted. ---- */

static int writer_killed(void) {
  struct ltt_trace_area* area = thread_trace_info;
  trace_events(&counters[0], 1000);
  const pid_t writer = area->writer_pid;
  kill(writer, SIGKILL);
  for (uint32_t seq = 1000; seq < 300000; ++seq) traced_step(&counters[0], seq);
  printf("written %u dropped %u lost %u\n", counters[0].done, counters[0].dropped,
         area->lost_events);
  return 0;
}

/* ---- die-waiting: the process dies while its thread waits for a free
 * sub-buffer (its writer stopped); a helper child wakes the writer once the
 * process is gone. ---- */

static void* kill_when_waiting(void* arg) {
  struct ltt_trace_area* area = (struct ltt_trace_area*)arg;
  for (int i = 0; i < 20000; ++i) {
    if (__atomic_load_n(&area->free_subbuffers.waiters, __ATOMIC_SEQ_CST) == 1) {
      sleep_ms(20); /* still waiting: no event completes */
      printf("waiting %s events %u\n", area->free_subbuffers.waiters == 1 ? "yes" : "no",
             counters[0].done);
      fflush(stdout);
      kill(getpid(), SIGKILL);
    }
    sleep_ms(1);
  }
  return NULL;
}

static int die_waiting(void) {
  struct ltt_trace_area* area = thread_trace_info;
  int gone[2];
  if (pipe(gone) != 0) return 1;
  const pid_t writer = area->writer_pid;
  const pid_t helper = fork();
  if (helper < 0) return 1;
  if (helper == 0) {
    close(gone[1]); /* the parent's copy alone keeps the pipe open */
    struct pollfd end = {gone[0], POLLIN, 0};
    poll(&end, 1, 30000); /* the end of the pipe: the parent is gone */
    kill(writer, SIGCONT);
    _exit(0);
  }
  close(gone[0]); /* the helper watches it */
  kill(writer, SIGSTOP);
  pthread_t watcher;
  if (pthread_create(&watcher, NULL, kill_when_waiting, area) != 0) return 1;
  trace_events(&counters[0], 200000);
  return 1; /* not reached: killed while waiting */
}

/* ---- wait-all: two traced children, reaped with wait(NULL) until there is
 * no child left. ---- */

static int wait_all(void) {
  trace_events(&counters[0], 100);
  for (int i = 1; i <= 2; ++i) {
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      trace_events(&counters[i], 1000);
      printf("child %ld\n", (long)getpid());
      fflush(stdout);
      exit(0);
    }
  }
  int reaped = 0;
  while (wait(NULL) > 0) ++reaped;
  printf("reaped %d %s\n", reaped, errno == ECHILD ? "ECHILD" : strerror(errno));
  return 0;
}

/* ---- cleanup-no-arg: ends the thread's tracing the way callers write it. */

static int cleanup_no_arg(void) {
  trace_events(&counters[0], 500);
  ltt_usertrace_fast_cleanup();
  printf("area %s\n", thread_trace_info == NULL ? "gone" : "kept");
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3 || map_counters(argv[2]) != 0) {
    fputs(usage, stderr);
    return 2;
  }
  const char* scenario = argv[1];
  if (strcmp(scenario, "busy-threads") == 0 && argc == 4) return busy_threads(argv[3]);
  if (strcmp(scenario, "die-reserved") == 0 && argc == 4) return die_reserved(argv[3]);
  if (strcmp(scenario, "exec") == 0) return exec_other();
  if (strcmp(scenario, "writer-killed") == 0) return writer_killed();
  if (strcmp(scenario, "die-waiting") == 0) return die_waiting();
  if (strcmp(scenario, "wait-all") == 0) return wait_all();
  if (strcmp(scenario, "cleanup-no-arg") == 0) return cleanup_no_arg();
  fputs(usage, stderr);
  return 2;
}
