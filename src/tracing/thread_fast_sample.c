/* thread-fast-sample: two threads each trace one string event 100,000 times
 * through fast-trace, which leaves one file per thread in the trace
 * directory. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fast_trace_event.h"
#include "sample_usage.h"
#include "user_generic_sample.h"

/* Each of the two threads sends this many events, so a run makes 200,000 events in all. */
#define EVENTS_PER_THREAD 100000

/* sizeof message counts the terminating zero, so each event carries 30 bytes: the 29 characters
   and the zero. */
static const char message[] = "Hello world! Have a nice day.";

static void* trace_thread(void* arg) {
  /* The pointer is into main's static numbers array, so it stays valid for the whole life of the
     thread. */
  const int number = *(const int*)arg;
  /* Called once, before this thread's first event is traced. */
  ltt_thread_init();
  printf("thread %d, thread id : %lu, pid %lu\n", number, sample_thread_id(),
         (unsigned long)getpid());
  /* The result of each event call is ignored, so events the tracer drops are neither counted nor
     reported here. */
  for (int i = 0; i < EVENTS_PER_THREAD; ++i)
    ltt_fast_trace_event((uint8_t)ltt_facility_user_generic_B1865E44, USER_GENERIC_EVENT_STRING,
                         message, sizeof message);
  pthread_exit(NULL);
}

int main(int argc, char** argv) {
  if (argc > 1)
    return sample_usage(argv[1], "thread-fast-sample",
                        "Two threads trace 100,000 string events each into /tmp/ltt-usertrace.\n");
  printf("Will trace the following string : %s\n", message);
  printf("It will stop automatically.\n");
  printf("See the result file in /tmp/ltt-usertrace.\n");
  printf("thread main, thread id : %lu, pid %lu\n", sample_thread_id(), (unsigned long)getpid());

  /* Static storage, so each thread reads its number through a pointer that stays valid whenever it
     runs. */
  static const int numbers[2] = {1, 2};
  pthread_t threads[2];
  for (int i = 0; i < 2; ++i) {
    const int error = pthread_create(&threads[i], NULL, trace_thread, (void*)&numbers[i]);
    if (error != 0) {
      fprintf(stderr, "thread-fast-sample: pthread_create: %s\n", strerror(error));
      exit(1);
    }
  }
  /* Both threads are joined before returning, because returning from main ends the process and
     would cut their tracing short. */
  for (int i = 0; i < 2; ++i) {
    const int error = pthread_join(threads[i], NULL);
    if (error != 0) {
      fprintf(stderr, "thread-fast-sample: pthread_join: %s\n", strerror(error));
      exit(1);
    }
  }
  return 0;
}
