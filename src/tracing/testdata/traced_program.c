/* A traced program for the fast-trace tests: each scenario writes events
 * with the event writer and prints what it saw of its trace area, one fact a
 * line, for the test to compare. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "fast_trace_event.h"

#define FACILITY 5
#define S LTT_SUBBUFFER_SIZE

static const char usage[] =
    "usage: traced_program idle | layout | fill-exact | no-fit | wait-third | two-pending |\n"
    "       partial N | threads | vanish | fork | big-payload | dir-unusable | nested\n";

static long thread_id(void) { return (long)syscall(SYS_gettid); }

static void print_ids(void) { printf("pid %ld tid %ld\n", (long)getpid(), thread_id()); }

/* Event `event_id` with `size` payload bytes, each 4-byte word `seq`. */
static int trace(uint8_t event_id, uint32_t seq, size_t size) {
  uint32_t small[16];
  uint32_t* words = size <= sizeof small ? small : (uint32_t*)malloc(size + 4);
  for (size_t i = 0; i < (size + 3) / 4; ++i) words[i] = seq;
  const int result = ltt_fast_trace_event(FACILITY, event_id, words, size);
  if (words != small) free(words);
  return result;
}

static uint32_t room(const struct ltt_trace_area* area) { return S - area->write_offset % S; }

static const char* yes(int condition) { return condition ? "yes" : "no"; }

/* The 32-bit word at byte `offset` of the area, read without the struct. */
static uint32_t word_at(const struct ltt_trace_area* area, size_t offset) {
  uint32_t word;
  memcpy(&word, (const uint8_t*)area + offset, sizeof word);
  return word;
}

static void print_words(const struct ltt_trace_area* area) {
  printf("ready %u reserved %u nesting %u write %u read %u\n", word_at(area, 0), word_at(area, 4),
         word_at(area, 12), word_at(area, 20), word_at(area, 24));
  printf("reserved bytes %u %u committed bytes %u %u lost %u corrupt %u free %u\n",
         word_at(area, 28), word_at(area, 32), word_at(area, 36), word_at(area, 40),
         word_at(area, 44), word_at(area, 48), word_at(area, 52));
  printf("sizes %u %u unused %#x magic %#x\n", word_at(area, 68), word_at(area, 72),
         word_at(area, 80 + 32), word_at(area, 80 + 40));
}

/* The control block read back by byte offset, before and after one event. */
static int layout(void) {
  print_ids();
  const struct ltt_trace_area* area = thread_trace_info;
  printf("writer_pid at 8 %s\n",
         yes((pid_t)word_at(area, 8) == area->writer_pid && area->writer_pid > 0));
  printf("buffer_start at 16 %s\n",
         yes(word_at(area, 16) == (uint32_t)(uintptr_t)((const uint8_t*)area + 80)));
  print_words(area);
  trace(1, 0, 4);
  print_words(area);
  return 0;
}

static int idle(void) {
  print_ids();
  return 0;
}

/* Records from the start of a sub-buffer up to exactly its end, numbered from
 * *seq on. */
static void fill_subbuffer_exactly(struct ltt_trace_area* area, uint32_t* seq) {
  const uint32_t start = area->write_offset;
  while (area->write_offset == start || room(area) >= 100) trace(1, (*seq)++, 16);
  trace(2, (*seq)++, room(area) - LTT_EVENT_HEADER_SIZE);
}

/* Records up to exactly the end of sub-buffer 0. */
static int fill_exact(void) {
  print_ids();
  struct ltt_trace_area* area = thread_trace_info;
  uint32_t seq = 0;
  fill_subbuffer_exactly(area, &seq);
  const struct ltt_subbuffer_header* header = (const struct ltt_subbuffer_header*)area->buffer;
  printf("events %u\n", seq);
  printf("write_offset %u\n", area->write_offset);
  printf("sub-buffer 0 reserved %u committed %u unused %u closed %s\n", area->reserved_bytes[0],
         area->committed_bytes[0], header->unused_bytes, yes(header->end_time != 0));
  printf("lost %u\n", area->lost_events);
  return 0;
}

/* Leaves 20 bytes in sub-buffer 0, then writes a 28-byte record. */
static int no_fit(void) {
  print_ids();
  struct ltt_trace_area* area = thread_trace_info;
  uint32_t seq = 0;
  while (area->write_offset == 0 || room(area) >= 60) trace(1, seq++, 16);
  trace(2, seq++, room(area) - LTT_EVENT_HEADER_SIZE - 20);
  printf("room before %u\n", room(area));
  trace(3, seq++, 16);
  const struct ltt_subbuffer_header* header = (const struct ltt_subbuffer_header*)area->buffer;
  printf("events %u\n", seq);
  printf("write_offset %u\n", area->write_offset);
  printf("sub-buffer 0 unused %u complete %s\n", header->unused_bytes,
         yes(area->reserved_bytes[0] == area->committed_bytes[0]));
  printf("sub-buffer 1 committed %u\n", area->committed_bytes[1]);
  printf("lost %u\n", area->lost_events);
  return 0;
}

/* ---- wait-third: the writer process is stopped until the event writer
 * waits for the third sub-buffer. ---- */

struct wait_watch {
  struct ltt_trace_area* area;
  pid_t writer;
  int waited;
  uint32_t count;
  uint32_t blocked_index;
  uint32_t read_offset;
  int stayed;
};

static int process_state(pid_t pid) {
  char path[64], text[512];
  snprintf(path, sizeof path, "/proc/%ld/stat", (long)pid);
  FILE* file = fopen(path, "r");
  if (file == NULL) return 0;
  const size_t n = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[n] = '\0';
  const char* close = strrchr(text, ')');
  return close != NULL && close[1] == ' ' ? close[2] : 0;
}

static void sleep_ms(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}

static void* watch_wait(void* arg) {
  struct wait_watch* watch = (struct wait_watch*)arg;
  struct ltt_trace_area* area = watch->area;
  for (int i = 0; i < 20000 && !watch->waited; ++i) {
    if (__atomic_load_n(&area->free_subbuffers.waiters, __ATOMIC_SEQ_CST) == 1) {
      watch->waited = 1;
      const uint32_t offset = __atomic_load_n(&area->write_offset, __ATOMIC_SEQ_CST);
      watch->count = __atomic_load_n(&area->free_subbuffers.count, __ATOMIC_SEQ_CST);
      watch->blocked_index = ltt_ft_index(offset - 1);
      watch->read_offset = __atomic_load_n(&area->read_offset, __ATOMIC_SEQ_CST);
      sleep_ms(50);
      watch->stayed = __atomic_load_n(&area->write_offset, __ATOMIC_SEQ_CST) == offset;
    } else {
      sleep_ms(1);
    }
  }
  kill(watch->writer, SIGCONT);
  return NULL;
}

static int wait_third(void) {
  print_ids();
  struct wait_watch watch;
  memset(&watch, 0, sizeof watch);
  watch.area = thread_trace_info;
  watch.writer = watch.area->writer_pid;
  kill(watch.writer, SIGSTOP);
  for (int i = 0; i < 10000 && process_state(watch.writer) != 'T'; ++i) sleep_ms(1);
  printf("writer stopped %s\n", yes(process_state(watch.writer) == 'T'));
  pthread_t watcher;
  if (pthread_create(&watcher, NULL, watch_wait, &watch) != 0) return 1;
  uint32_t written = 0;
  for (uint32_t seq = 0; seq < 50000; ++seq) written += trace(1, seq, 32) == 0;
  pthread_join(watcher, NULL);
  printf("waited %s count %u in sub-buffer %u read_offset %u stayed %s\n", yes(watch.waited),
         watch.count, watch.blocked_index, watch.read_offset, yes(watch.stayed));
  printf("events %u lost %u\n", written, watch.area->lost_events);
  return 0;
}

/* ---- two-pending: sub-buffers 0 and 1 are completed while the writer
 * process is stopped, so that their two wake-up signals arrive as one. ---- */

static int two_pending(void) {
  print_ids();
  struct ltt_trace_area* area = thread_trace_info;
  const pid_t writer = area->writer_pid;
  kill(writer, SIGSTOP);
  for (int i = 0; i < 10000 && process_state(writer) != 'T'; ++i) sleep_ms(1);
  printf("writer stopped %s\n", yes(process_state(writer) == 'T'));
  uint32_t seq = 0;
  fill_subbuffer_exactly(area, &seq);
  fill_subbuffer_exactly(area, &seq);
  printf("both complete %s\n", yes(ltt_ft_complete(area, 0) && ltt_ft_complete(area, 1)));
  kill(writer, SIGCONT);
  /* Until it has written and sleeps in its wait again (the only
   * interruptible sleep of the writer: a file write sleeps uninterruptibly).
   * The state is read first: what it wrote before that sleep is in
   * `read_offset` by then. */
  uint32_t read = 0;
  for (int i = 0; i < 10000; ++i) {
    const int sleeping = process_state(writer) == 'S';
    read = __atomic_load_n(&area->read_offset, __ATOMIC_ACQUIRE);
    if (sleeping && read >= S) break;
    sleep_ms(1);
  }
  printf("sub-buffers written before it slept again %u\n", read / S);
  printf("events %u lost %u\n", seq, area->lost_events);
  return 0;
}

/* Sizes cycle through 0, 4, 13, 16 and 32 bytes. */
static size_t partial_size(uint32_t seq) {
  static const size_t sizes[] = {0, 4, 13, 16, 32};
  return sizes[seq % 5];
}

static int partial(const char* count_text) {
  print_ids();
  const uint32_t count = (uint32_t)strtoul(count_text, NULL, 10);
  uint32_t written = 0;
  for (uint32_t seq = 0; seq < count; ++seq) written += trace(1, seq, partial_size(seq)) == 0;
  printf("events %u lost %u\n", written, thread_trace_info->lost_events);
  return 0;
}

/* ---- threads ---- */

static long thread_a_tid, thread_b_tid;

static void* thread_a(void* arg) {
  (void)arg;
  thread_a_tid = thread_id();
  for (uint32_t seq = 0; seq < 20; ++seq) trace(2, seq, 8);
  pthread_exit(NULL);
}

static void* thread_b(void* arg) {
  (void)arg;
  ltt_thread_init();
  thread_b_tid = thread_id();
  for (uint32_t seq = 0; seq < 30; ++seq) trace(3, seq, 8);
  return NULL; /* no pthread_exit: the clean-up runs all the same */
}

static int threads(void) {
  print_ids();
  for (uint32_t seq = 0; seq < 10; ++seq) trace(1, seq, 8);
  pthread_t a, b;
  if (pthread_create(&a, NULL, thread_a, NULL) != 0 || pthread_join(a, NULL) != 0) return 1;
  if (pthread_create(&b, NULL, thread_b, NULL) != 0 || pthread_join(b, NULL) != 0) return 1;
  printf("thread a %ld\nthread b %ld\n", thread_a_tid, thread_b_tid);
  return 0;
}

/* Ends without the exit-time clean-up. */
static int vanish(void) {
  print_ids();
  for (uint32_t seq = 0; seq < 100; ++seq) trace(1, seq, 16);
  fflush(stdout);
  _exit(0);
}

static int fork_child(void) {
  print_ids();
  fflush(stdout);
  for (uint32_t seq = 0; seq < 10; ++seq) trace(1, seq, 16);
  fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    for (uint32_t seq = 0; seq < 1000; ++seq) trace(7, seq, 16);
    printf("child %ld\n", (long)getpid());
    exit(0); /* runs the exit-time clean-up in the child */
  }
  int status = 0;
  waitpid(child, &status, 0);
  uint32_t written = 10;
  for (uint32_t seq = 10; seq < 80010; ++seq) written += trace(1, seq, 16) == 0;
  printf("child status %d\n", status);
  printf("parent events %u lost %u\n", written, thread_trace_info->lost_events);
  return 0;
}

static int big_payload(void) {
  print_ids();
  printf("oversized dropped %s\n", yes(trace(1, 0, LTT_MAX_PAYLOAD_SIZE + 1) == -1));
  printf("largest written %s\n", yes(trace(1, 1, LTT_MAX_PAYLOAD_SIZE) == 0));
  printf("lost %u\n", thread_trace_info->lost_events);
  return 0;
}

/* ---- dir-unusable: a thread whose writer process cannot open the trace
 * directory (no descriptor left), so that it exits early. ---- */

struct unusable_result {
  uint32_t written, dropped, lost;
  int writer_gone;
};

static void* unusable_thread(void* arg) {
  struct unusable_result* result = (struct unusable_result*)arg;
  for (uint32_t seq = 0; seq < 120000; ++seq) {
    if (trace(1, seq, 16) == 0)
      ++result->written;
    else
      ++result->dropped;
  }
  struct ltt_trace_area* area = thread_trace_info;
  result->lost = area->lost_events;
  /* The writer is no child of ours (the test reaps it): its farewell flag. */
  result->writer_gone = __atomic_load_n(&area->writer_gone, __ATOMIC_ACQUIRE);
  return NULL; /* pthread_exit would need a descriptor to load its unwinder */
}

static int dir_unusable(void) {
  print_ids();
  fflush(stdout);
  struct rlimit saved, limit;
  getrlimit(RLIMIT_NOFILE, &saved);
  limit = saved;
  limit.rlim_cur = 3;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  struct unusable_result result;
  memset(&result, 0, sizeof result);
  pthread_t thread;
  const int created = pthread_create(&thread, NULL, unusable_thread, &result);
  if (created == 0) pthread_join(thread, NULL);
  setrlimit(RLIMIT_NOFILE, &saved);
  if (created != 0) return 1;
  printf("writer gone %s\n", yes(result.writer_gone));
  printf("some dropped %s\n", yes(result.dropped > 0));
  printf("dropped counted %s\n", yes(result.dropped == result.lost));
  printf("all accounted %s\n", yes(result.written + result.dropped == 120000));
  return 0;
}

/* ---- nested: a timer's signal handler writes events while the main
 * thread is writing its own. ---- */

static volatile sig_atomic_t handler_events, handler_failures;

static void handler(int signo) {
  (void)signo;
  const int saved = errno;
  if (trace(9, (uint32_t)handler_events, 4) == 0)
    ++handler_events;
  else
    ++handler_failures;
  errno = saved;
}

static int nested(void) {
  print_ids();
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, NULL);
  struct itimerval timer = {{0, 50}, {0, 50}};
  setitimer(ITIMER_REAL, &timer, NULL);
  uint32_t written = 0;
  for (uint32_t seq = 0; seq < 150000; ++seq) written += trace(1, seq, 16) == 0;
  struct itimerval off;
  memset(&off, 0, sizeof off);
  setitimer(ITIMER_REAL, &off, NULL);
  printf("events %u lost %u\n", written, thread_trace_info->lost_events);
  printf("handler events %d failures %d\n", (int)handler_events, (int)handler_failures);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs(usage, stderr);
    return 2;
  }
  const char* scenario = argv[1];
  if (strcmp(scenario, "idle") == 0) return idle();
  if (strcmp(scenario, "layout") == 0) return layout();
  if (strcmp(scenario, "fill-exact") == 0) return fill_exact();
  if (strcmp(scenario, "no-fit") == 0) return no_fit();
  if (strcmp(scenario, "wait-third") == 0) return wait_third();
  if (strcmp(scenario, "two-pending") == 0) return two_pending();
  if (strcmp(scenario, "partial") == 0 && argc == 3) return partial(argv[2]);
  if (strcmp(scenario, "threads") == 0) return threads();
  if (strcmp(scenario, "vanish") == 0) return vanish();
  if (strcmp(scenario, "fork") == 0) return fork_child();
  if (strcmp(scenario, "big-payload") == 0) return big_payload();
  if (strcmp(scenario, "dir-unusable") == 0) return dir_unusable();
  if (strcmp(scenario, "nested") == 0) return nested();
  fputs(usage, stderr);
  return 2;
}
