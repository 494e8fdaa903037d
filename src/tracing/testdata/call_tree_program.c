/* An instrumented program with a small call tree in two threads, for the
 * timeline views of trace-dump: each thread runs a few rounds of parsing
 * (two lexer calls), computing (a recursive function) and a short sleep. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

static volatile int sink;

__attribute__((noinline)) static int lex(int x) { return x * 3 + 1; }

__attribute__((noinline)) static int parse(int x) { return lex(x) + lex(x + 1); }

__attribute__((noinline)) static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

__attribute__((noinline)) static int compute(int x) { return fib(9 + x % 3); }

__attribute__((noinline)) static void pause_briefly(void) {
  const struct timespec t = {0, 100000};
  nanosleep(&t, NULL);
}

__attribute__((noinline)) static void* work(void* arg) {
  int sum = (int)(intptr_t)arg;
  for (int round = 0; round < 4; ++round) {
    sum += parse(round);
    sum += compute(round);
    pause_briefly();
  }
  sink = sum;
  return NULL;
}

int main(void) {
  printf("pid %ld\n", (long)getpid());
  pthread_t thread;
  if (pthread_create(&thread, NULL, work, (void*)(intptr_t)1) != 0) return 1;
  work(NULL);
  if (pthread_join(thread, NULL) != 0) return 1;
  return 0;
}
