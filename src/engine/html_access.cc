/*
 * Turns one browser request into one reply under a class-wide mutex that is only ever tried.
 * processRequest takes the lock through takeFlowLock, and runFlow runs the current screen by POST
 * or GET. runFlow then walks screens forward or backward while they print nothing, parses the last
 * output with tearDownHTML and writes it back with rebuildHTML. processRequest saves a checkpoint
 * before it unlocks. While a GET screen runs, its executor is published in cgi under cgi_mutex, so
 * a request that keeps failing to get the lock can cancel it through breakLock.
 */
#include "html_access.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "checkpoint.h"
#include "engine_var.h"
#include "exec_cgi.h"
#include "html_parser.h"
#include "kdl_io.h"
#include "page_title.h"
#include "please_wait_page.h"
#include "screen_mgr.h"
#include "state_mgr.h"
#include "trace.h"

engine_mutex html_access::html_access_mutex;
// Shared by every controller and every request; only a successful lock resets it.
std::atomic<int> html_access::trylock{0};

namespace {

const char kBadPostPage[] = "../webpages/badpost.html";
const char kNoMoreScreens[] = "Content-type: text/plain\n\nNavigation failure -- no more screens!";
const char kScreenLoop[] =
    "Content-type: text/plain\n\nNavigation failure -- Stuck in a screen loop!";

std::string or_none(const char* screen) { return screen != nullptr ? screen : "(none)"; }

void copy_stderr(const std::string& screen, const std::string& text) {
  if (!text.empty()) fprintf(stderr, "%s: %s\n", screen.c_str(), text.c_str());
}

screen_mgr* screens() { return state_engine->screen(); }
engine_var* variables() { return state_engine->variable(); }

}  // namespace

// The document owns its form.
html_access::~html_access() = default;

std::string html_access::processRequest(html_access_data* request) {
  std::string reply;
  if (!takeFlowLock(&reply)) return reply;
  reply = runFlow(request);
  // Before the reply leaves: a browser that saw a screen finds it again
  // after an engine restart.
  checkpoint_save();
  TRACE_FN(kTraceFlow | kTraceFunction, "Unlock html_access_mutex\n");
  html_access_mutex.unlock(__PRETTY_FUNCTION__, __LINE__);
  return reply;
}

bool html_access::takeFlowLock(std::string* please_wait) {
  int failures = 0;
  // A nonzero rc is the error code, which is passed to strerror below.
  for (int rc; (rc = html_access_mutex.trylock()) != 0;) {
    ++failures;
    int total = ++trylock;
    // Failures 1 to 3 each sleep one second and retry, so the fourth failure gives up after about
    // three seconds.
    if (failures < 4) {
      TRACE(kTraceLock, "Unable to get the lock... retrying... %s (%d)\n", strerror(rc), rc);
      sleep(1);
      continue;
    }
    TRACE(kTraceLock, "Unable to get the lock! %s (%d)\n", strerror(rc), rc);
    TRACE(kTraceLock, "(This is usually the result of multiple web browser connecting.)\n");
    *please_wait = please_wait_page(or_none(screens()->getCurr()));
    // Example: three requests that each fail four times bring the count to 4, 8 and 12, so only
    // the third request cancels the running screen.
    if (total > 10) breakLock();
    return false;
  }
  if (failures > 0) TRACE(kTraceLock, "Aquired the lock...\n");
  trylock = 0;
  TRACE_FN(kTraceFlow | kTraceFunction, "Lock html_access_mutex\n");
  return true;
}

std::string html_access::runFlow(html_access_data* request) {
  bool goForward = true;
  const char* current = screens()->getCurr();
  if (current == nullptr) fputs("No current screen!\n", stderr);
  // The name is copied at once: the node may be replaced by a client.
  std::string lastScreen = or_none(current);
  std::string reply;
  if (request->getRequestT() == html_access_data::POST) {
    // The marker found anywhere in the posted body turns the walk below backward.
    if (strstr(request->getPost(), "Prev=") != nullptr) {
      goForward = false;
      TRACE(kTraceFlow, "Previous Button selected.\n");
    }
    reply = postRequest(request, lastScreen);
  } else {
    reply = getRequest(request, lastScreen);
  }
  // An empty reply means the screen printed nothing, so the walk looks for one that does.
  if (reply.empty()) reply = skipEmptyScreens(request, lastScreen, goForward);
  tearDownHTML(reply);
  return rebuildHTML();
}

std::string html_access::skipEmptyScreens(html_access_data* request, std::string lastScreen,
                                          bool goForward) {
  std::string reply;
  while (reply.empty()) {
    const char* next = goForward ? screens()->getNext() : screens()->getPrev();
    if (next == nullptr && goForward) {
      fputs("No more screens, default finish!\n", stderr);
      return kNoMoreScreens;
    }
    // Backwards there is always a screen once the first run found one; with
    // none at all the loop check below ends the walk.
    std::string currScreen = or_none(next);
    reply = getRequest(request, currScreen);
    // Every backward step overwrites the exit status with 255.
    if (!goForward) lastRetCode = 255;
    // Example: with no screen at all, two null answers both become "(none)" and end the walk here.
    if (reply.empty() && currScreen == lastScreen) return kScreenLoop;
    lastScreen = currScreen;
  }
  return reply;
}

std::string html_access::getRequest(html_access_data* request, const std::string& screen) {
  // The executor outlives its publication: it is freed only on return, after cgi is cleared, so
  // breakLock never holds a freed pointer.
  auto run = std::make_unique<exec_cgi>(*request, screen, "GET");
  {
    CHECKED_LOCK(cgi_mutex);
    cgi = run.get();
  }
  int rc = run->exec();
  if (rc < 0) TRACE(kTraceError, "Unable to execute screen... rc = %d\n", rc);
  lastRetCode = run->getReturnCode();
  copy_stderr(screen, run->getStdErr());
  // Output is taken while the executor is still published; clearing cgi only happens afterwards.
  std::string out = run->getStdOut();
  {
    CHECKED_LOCK(cgi_mutex);
    cgi = nullptr;
  }
  screens()->setTitle(screen, page_title(out));
  return out;
}

std::string html_access::postRequest(html_access_data* request, const std::string& screen) {
  // A false result means the store would not take the posted values, and no POST run happens.
  if (variables()->updateVars(request->getPost())) {
    // Not published: a POST run is never cancelled.
    exec_cgi run(*request, screen, "POST");
    run.exec();
    lastRetCode = run.getReturnCode();
    copy_stderr(screen, run.getStdErr());
    screens()->setTitle(screen, page_title(run.getStdOut()));
    return run.getStdOut();
  }
  TRACE(kTraceError, "bad post '%s'\n", variables()->maskSecrets(request->getPost()).c_str());
  TRACE(kTraceFlow, "going into refresh mode\n");
  // A page that cannot be read whole counts as missing.
  std::string page;
  // An unreadable or empty page falls through to running the screen again by GET.
  if (kdl_read_file(kBadPostPage, &page) && !page.empty()) return page;
  TRACE_FN(kTraceFlow | kTraceFunction, "Fail Safe\n");
  return getRequest(request, screen);
}

void html_access::tearDownHTML(const std::string& document) {
  // The previous page's parts are cleared before the parser fills theDoc again.
  theDoc.head.clear();
  theDoc.tail.clear();
  theDoc.form.reset();
  const std::string screen = or_none(screens()->getCurr());
  initparser(&theDoc, document.c_str(), screen.c_str());
  if (hpparse() != 0) {
    // The parser has named the line and the token. What it built is only a
    // part of the page: the page goes out whole, as the screen printed it,
    // with its form unfilled.
    theDoc.form.reset();
    theDoc.head = document;
    theDoc.tail.clear();
  }
  // Form values go into the store first, then the store's values are written back into the form.
  variables()->updateVars(&theDoc);
  variables()->updateDocument(&theDoc);
}

std::string html_access::rebuildHTML() {
  std::string page = theDoc.head;
  // After a parse failure the form is null and the head alone is the page.
  if (theDoc.form != nullptr) page += theDoc.form->getHTML();
  page += theDoc.tail;
  return page;
}

void html_access::breakLock() {
  TRACE(kTraceError, "Unable to get the lock... attempting to break the lock\n");
  // The lock is held through the cancel, so getRequest cannot clear or free the executor in the
  // middle of it.
  CHECKED_LOCK(cgi_mutex);
  if (cgi != nullptr) {
    cgi->cancelCGI();
  } else {
    TRACE(kTraceError, "Not running CGI, unable to break lock!\n");
  }
}
