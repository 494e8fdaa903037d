// Where the body of an answer goes: the output file, a byte counter, the
// cache, or several of these in turn.
#ifndef KDL_WEBCLI_WEB_SINK_H_
#define KDL_WEBCLI_WEB_SINK_H_

#include <stddef.h>

class web_body_sink {
 public:
  virtual ~web_body_sink() = default;
  // Takes the next `size` bytes of the body. Returns false when they could
  // not be kept (a write error); the transfer is then abandoned.
  virtual bool put(const char* data, size_t size) = 0;
};

#endif  // KDL_WEBCLI_WEB_SINK_H_
