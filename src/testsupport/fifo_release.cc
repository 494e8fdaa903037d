#include "fifo_release.h"

#include <fcntl.h>

#include <chrono>
#include <future>
#include <thread>

#include "unique_fd.h"

bool returns_without_fifo_writer(const std::string& fifo, const std::function<void()>& action) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread runner([&] {
    action();
    done.set_value();
  });
  const bool by_itself = finished.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  if (!by_itself) release_fifo_readers(fifo);
  runner.join();
  return by_itself;
}

void release_fifo_readers(const std::string& fifo) {
  // A reader held in open() counts as one, so this open does not block.
  unique_fd writer(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
}
