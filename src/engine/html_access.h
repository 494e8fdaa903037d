// The page-flow controller: turns one browser request into one reply. It
// runs the current screen's program, skips screens that print nothing
// (forwards, or backwards after the previous-page button), parses the page a
// screen printed, exchanges its form's values with the variable store and
// writes the page back out.
//
// All page flow of the engine is serialised by one class-wide mutex that is
// only ever tried, never waited on: a request that cannot get it within
// about three seconds is answered with a "Please Wait" page that reloads
// itself, and a stream of such requests cancels a GET screen program that
// keeps the lock too long.
#ifndef KDL_ENGINE_HTML_ACCESS_H_
#define KDL_ENGINE_HTML_ACCESS_H_

#include <atomic>
#include <string>

#include "engine_mutex.h"
#include "html_access_data.h"
#include "html_form.h"
#include "thread_annotations.h"

class exec_cgi;

class html_access {
 public:
  html_access() = default;
  // Deletes the form of the last page.
  virtual ~html_access();
  html_access(const html_access&) = delete;
  html_access& operator=(const html_access&) = delete;

  // The whole reply for one browser request, header lines included. The
  // request belongs to the caller and is only read. Takes and releases
  // html_access_mutex itself; uses the state manager's screens and variables.
  virtual std::string processRequest(html_access_data* request) EXCLUDES(html_access_mutex);

 protected:
  // Runs `screen` with method GET and returns what it printed (the
  // executor's pages after a failure or cancellation). The run can be
  // cancelled by the lock breaker while it lasts.
  std::string getRequest(html_access_data* request, const std::string& screen)
      REQUIRES(html_access_mutex);
  // Stores the posted values and runs `screen` with method POST; a post that
  // does not fit the form last shown gives the bad-post page instead, or the
  // screen again by GET when that page is missing.
  std::string postRequest(html_access_data* request, const std::string& screen)
      REQUIRES(html_access_mutex);
  // Parses `document` into theDoc, takes its form's values into the store
  // and writes the store's values into the form. A page the parser cannot
  // read is kept whole in theDoc's head, without a form, so that it goes out
  // exactly as printed; the parser's log line names the screen, the line and
  // the token.
  void tearDownHTML(const std::string& document) REQUIRES(html_access_mutex);
  // theDoc written back out as text.
  std::string rebuildHTML() REQUIRES(html_access_mutex);

  // Serialises all page flow and guards the page parser's global state.
  static engine_mutex html_access_mutex;

  // The last page produced; its form stays in place between requests. Both
  // fields change only inside a page flow on this object: a derived
  // controller that runs all of its flows under a lock of its own may read
  // them under that lock (automation_mgr::lastFlow).
  html_document theDoc GUARDED_BY(html_access_mutex);
  // Exit status of the last screen program run, 255 after a backward step,
  // -1 after a cancelled run.
  int lastRetCode GUARDED_BY(html_access_mutex) = 0;

 private:
  // Tries to take html_access_mutex: 4 attempts, 1 second apart. Returns
  // true when it is held; otherwise false with the "Please Wait" page in
  // `please_wait`, after cancelling the running GET screen program when the
  // failed attempts since the last success exceed 10.
  bool takeFlowLock(std::string* please_wait) TRY_ACQUIRE(true, html_access_mutex)
      NO_THREAD_SAFETY_ANALYSIS;

  // Steps 2 to 4 of a request, with the lock held.
  std::string runFlow(html_access_data* request) REQUIRES(html_access_mutex);
  // Moves in the chosen direction until a screen prints something.
  std::string skipEmptyScreens(html_access_data* request, std::string lastScreen,
                               bool goForward) REQUIRES(html_access_mutex);
  // Cancels the GET screen program this controller is running, if any.
  void breakLock() EXCLUDES(cgi_mutex);

  // Failed attempts to take html_access_mutex since the last success, over
  // all requests and controllers.
  static std::atomic<int> trylock;

  // The executor of the GET run in progress, published so that the lock
  // breaker can cancel it; its publication, clearing and cancellation
  // exclude one another.
  engine_mutex cgi_mutex;
  exec_cgi* cgi GUARDED_BY(cgi_mutex) = nullptr;
};

#endif  // KDL_ENGINE_HTML_ACCESS_H_
