/* An instrumented program with a small call tree in two threads, for the
 * timeline views of trace-dump: each thread runs a few rounds of parsing
 * (two lexer calls), computing (a recursive function) and a short sleep. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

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
  return (void*)(intptr_t)sum;
}

int main(void) {
  printf("pid %ld\n", (long)getpid());
  pthread_t thread;
  if (pthread_create(&thread, NULL, work, (void*)(intptr_t)1) != 0) return 1;
  void* other = NULL;
  const int sum = (int)(intptr_t)work(NULL);
  if (pthread_join(thread, &other) != 0) return 1;
  printf("sums %d %d\n", sum, (int)(intptr_t)other);
  return 0;
}
