/* thread-slow-sample: two threads log one string event every 2 seconds
 * through the kernel tracer's event system call (322 on the target; the
 * stand-in elsewhere, see kernel_tracer.h). Nothing is written to files: the
 * events go to the kernel's traces. Runs until stopped by a signal. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kernel_tracer.h"
#include "sample_usage.h"
#include "user_generic_sample.h"

static const char message[] = "Hello world! Have a nice day.";

/* The event's length: the string and its zero, rounded up to 4 bytes. */
#define EVENT_LENGTH 32

static void* log_thread(void* arg) {
  const int number = *(const int*)arg;
  printf("thread %d, thread id : %lu, pid %lu\n", number, sample_thread_id(),
         (unsigned long)getpid());
  /* Stopped by a signal only: buffered lines would be lost. */
  fflush(stdout);
  if (number == 2) sleep(1);
  for (;;) {
    /* Zeroed, so that the two bytes after the string are defined. */
    char buffer[40] = {0};
    memcpy(buffer, message, sizeof message);
    kernel_tracer_log_event((unsigned)ltt_facility_user_generic_B1865E44, USER_GENERIC_EVENT_STRING,
                            buffer, EVENT_LENGTH, 0, 0);
    sleep(2);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc > 1)
    return sample_usage(
        argv[1], "thread-slow-sample",
        "Two threads log a string event every 2 seconds until stopped by a signal.\n");
  printf("Will trace the following string : %s\n", message);
  printf("Press CTRL-C to stop.\n");
  printf("No file is created with this example : it logs through a kernel\n");
  printf("system call. See the trace control command to start tracing.\n\n");
  printf("thread main, thread id : %lu, pid %lu\n", sample_thread_id(), (unsigned long)getpid());
  fflush(stdout);

  static const int numbers[2] = {1, 2};
  pthread_t threads[2];
  for (int i = 0; i < 2; ++i) {
    const int error = pthread_create(&threads[i], NULL, log_thread, (void*)&numbers[i]);
    if (error != 0) {
      fprintf(stderr, "thread-slow-sample: pthread_create: %s\n", strerror(error));
      exit(1);
    }
  }
  for (int i = 0; i < 2; ++i) {
    const int error = pthread_join(threads[i], NULL);
    if (error != 0) {
      fprintf(stderr, "thread-slow-sample: pthread_join: %s\n", strerror(error));
      exit(1);
    }
  }
  return 0;
}
