/* A program built with -finstrument-functions for the function-trace tests:
 * it calls one known function from main and one from a second thread, and
 * prints the addresses that the events should carry (low 32 bits, as
 * 8 hexadecimal digits in memory order). */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "function_trace.h"

static volatile uintptr_t call_site;
static volatile long thread_tid;

__attribute__((noinline)) int traced_function(int x) {
  call_site = (uintptr_t)__builtin_return_address(0);
  return x * 2;
}

static void* thread_main(void* arg) {
  thread_tid = (long)syscall(SYS_gettid);
  return (void*)(intptr_t)traced_function((int)(intptr_t)arg);
}

/* The bytes of the low 32 bits of `address` as they lie in a record. */
static __attribute__((no_instrument_function)) void print_address(const char* label,
                                                                  uintptr_t address) {
  const uint32_t low = (uint32_t)address;
  printf("%s %02x%02x%02x%02x\n", label, low & 0xff, (low >> 8) & 0xff, (low >> 16) & 0xff,
         low >> 24);
}

int main(void) {
  printf("pid %ld tid %ld\n", (long)getpid(), (long)syscall(SYS_gettid));
  const int result = traced_function(21);
  print_address("function", (uintptr_t)&traced_function);
  print_address("site", call_site);
  pthread_t thread;
  if (pthread_create(&thread, NULL, thread_main, (void*)(intptr_t)1) != 0) return 1;
  if (pthread_join(thread, NULL) != 0) return 1;
  printf("thread %ld\n", (long)thread_tid);
  print_address("thread function", (uintptr_t)&thread_main);
  printf("facility %d\n", ltt_facility_user_generic_B1865E44);
  return result == 42 ? 0 : 1;
}
