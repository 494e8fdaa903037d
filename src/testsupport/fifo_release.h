// Test support: running code that must not block on a FIFO, so that a fault
// shows as a failed test instead of a test that never ends.
#ifndef KDL_TESTSUPPORT_FIFO_RELEASE_H_
#define KDL_TESTSUPPORT_FIFO_RELEASE_H_

#include <functional>
#include <string>

// Runs `action` on a thread of its own and waits up to two minutes for it
// to return. When it has not returned by then (it is held opening or reading
// the FIFO at `fifo`), the FIFO is opened for writing and closed again,
// which ends the wait of a reader, and the function waits for `action` to
// return. Returns true when `action` returned without that help.
bool returns_without_fifo_writer(const std::string& fifo, const std::function<void()>& action);

// Opens the FIFO at `fifo` for writing and closes it again, without waiting:
// a reader held opening or reading it gets end of file. Does nothing when no
// reader is there.
void release_fifo_readers(const std::string& fifo);

#endif  // KDL_TESTSUPPORT_FIFO_RELEASE_H_
