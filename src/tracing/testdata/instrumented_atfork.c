/* A program built with -finstrument-functions that registers fork handlers,
 * themselves instrumented: setting up a thread must run none of them (a
 * prepare handler's event would set the thread up again from inside its own
 * set-up; a child handler would trace in the writer process). Its own fork
 * runs each once. Prints the handler addresses (low 32 bits, 8 hexadecimal
 * digits in memory order) and how often each ran. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "function_trace.h"

static volatile int prepare_calls, parent_calls, child_calls;
static volatile long worker_tid;

__attribute__((noinline)) void on_prepare(void) { ++prepare_calls; }
__attribute__((noinline)) void on_parent(void) { ++parent_calls; }
__attribute__((noinline)) void on_child(void) { ++child_calls; }

static void* worker(void* arg) {
  worker_tid = (long)syscall(SYS_gettid);
  return arg;
}

static __attribute__((no_instrument_function)) void print_address(const char* label,
                                                                  void (*function)(void)) {
  const uint32_t low = (uint32_t)(uintptr_t)function;
  printf("%s %02x%02x%02x%02x\n", label, low & 0xff, (low >> 8) & 0xff, (low >> 16) & 0xff,
         low >> 24);
}

int main(void) {
  printf("pid %ld\n", (long)getpid());
  if (pthread_atfork(on_prepare, on_parent, on_child) != 0) return 1;
  /* The worker's first instrumented call sets it up: a fork of the library. */
  pthread_t thread;
  if (pthread_create(&thread, NULL, worker, NULL) != 0 || pthread_join(thread, NULL) != 0) return 1;
  fflush(stdout);
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    printf("child %ld handler %d\n", (long)getpid(), child_calls);
    exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return 1;
  printf("worker %ld\n", worker_tid);
  printf("prepare %d parent %d child %d status %d\n", prepare_calls, parent_calls, child_calls,
         status);
  print_address("on_prepare", on_prepare);
  print_address("on_parent", on_parent);
  print_address("on_child", on_child);
  return 0;
}
