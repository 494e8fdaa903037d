// What the target side takes for granted on 32-bit ARM Linux: the thread-id
// system call's number, and the type sizes the trace formats were laid out
// for (the headers' static_asserts check the layouts themselves, here in C++
// too).

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fast_trace.h"
#include "trace_control.h"

namespace {

static_assert(SYS_gettid == 224, "the thread-id call of ARM EABI");
static_assert(sizeof(long) == 4 && sizeof(void*) == 4 && sizeof(size_t) == 4, "ILP32");

TEST(TargetAbiTest, SystemCall224IsTheThreadIdOfTheCallingThread) {
  EXPECT_EQ(syscall(224), static_cast<long>(getpid()));
  long in_thread = 0;
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* out) -> void* {
                  *static_cast<long*>(out) = syscall(224) == gettid() ? syscall(224) : -1;
                  return nullptr;
                },
                &in_thread),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_GT(in_thread, 0);
  EXPECT_NE(in_thread, static_cast<long>(getpid()));
}

}  // namespace
