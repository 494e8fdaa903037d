#include "automation_mgr.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation_progress.h"
#include "detached_thread.h"
#include "engine_var.h"
#include "screen_mgr.h"
#include "state_mgr.h"
#include "trace.h"
#include "usage_counter.h"

engine_mutex automation_mgr::automation_mgr_mutex;
engine_mutex automation_mgr::status_mutex;

namespace {

std::string current_screen() {
  const char* name = state_engine->screen()->getCurr();
  return name != nullptr ? name : "(none)";
}

bool at_exit_screen() { return state_engine->screen()->isExit(); }

walk_place current_place() {
  screen_mgr* screens = state_engine->screen();
  return place_of(screens->takeSnapshot(), screens->titles());
}

// Why a step ended the walk, in words; `ret_code` is its lastRetCode.
std::string stop_reason_of(int ret_code) {
  if (ret_code == -1) return "its screen program was cancelled";
  if (ret_code == 255) return "its screen program exited with status 255, or the walk went back";
  if (ret_code != 0) return "its screen program exited with status " + std::to_string(ret_code);
  return "automation was switched off";
}

// A stored value may hold the characters that separate a post's fields;
// they are encoded so that the screen receives the value as it was stored.
// Everything else goes as it is: the store decodes only printable bytes.
std::string encode_post_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '%': out += "%25"; break;
      case '&': out += "%26"; break;
      case '=': out += "%3D"; break;
      case '+': out += "%2B"; break;
      default: out += c; break;
    }
  }
  return out;
}

// The marker stands at the end of such keys.
void cut_marker(std::string* key, std::string_view marker) {
  if (key->find(marker) != std::string::npos && key->size() >= marker.size())
    key->resize(key->size() - marker.size());
}

}  // namespace

automation_mgr::flow_result automation_mgr::lastFlow() const { return {theDoc, lastRetCode}; }

std::string automation_mgr::formPost() const {
  std::string body;
  for (html_form_data* item = lastFlow().doc.form->getContents(); item != nullptr;
       item = item->getNext()) {
    std::string key = item->getKey();
    cut_marker(&key, engine_var::kCheckboxMarker);
    cut_marker(&key, engine_var::kRadioMarker);
    if (key.empty()) continue;
    // A multiple select posts each of its choices, as a browser does.
    auto* select = dynamic_cast<html_select*>(item);
    std::vector<std::string> values;
    if (select != nullptr) {
      values = select->getValues();
    } else {
      values.push_back(item->getValue());
    }
    for (const std::string& value : values) {
      if (!value.empty()) body += encode_post_text(key) + "=" + encode_post_text(value) + "&";
    }
  }
  return body + "Next=Auto";
}

namespace {

// What the automation thread is started with, and owns: its manager and the
// usage ticket that keeps shutdown waiting until the thread is done.
struct automation_run {
  automation_run(automation_mgr* manager, usage_ticket in_service)
      : mgr(manager), ticket(std::move(in_service)) {}
  automation_mgr* mgr;
  usage_ticket ticket;
};

}  // namespace

void* automation_mgr::automate_start(void* start) {
  std::unique_ptr<automation_run> run(static_cast<automation_run*>(start));
  run->mgr->automate();
  // The last thing this thread does, as `run` goes, is give its ticket back:
  // shutdown may destroy the managers from then on.
  return nullptr;
}

void automation_mgr::automate() {
  html_access_data base;
  base.setRequest("GET");
  base.addEnv("HTTP_USER_AGENT=KDL Install Engine");
  base.addEnv("REMOTE_ADDR=127.0.0.1");
  base.addEnv("SERVER_SOFTWARE=KDL Install Engine");

  step_outcome outcome;
  {
    CHECKED_LOCK(automation_mgr_mutex);
    outcome = flow(&base);
  }
  bool stopped = recordStep(outcome, true);
  while (!stopped) {
    outcome = step(base);
    stopped = recordStep(outcome, false);
  }
  TRACE(kTraceShutdown, "Automate: Error Code = %d, Exit Status = %d\n", outcome.ret_code,
        outcome.ret_code == 0 ? 1 : 0);
}

automation_mgr::step_outcome automation_mgr::flow(html_access_data* request) {
  step_outcome outcome;
  outcome.page = html_access::processRequest(request);
  outcome.form_left = lastFlow().doc.form != nullptr;
  outcome.ret_code = lastFlow().ret_code;
  return outcome;
}

automation_mgr::step_outcome automation_mgr::step(const html_access_data& base) {
  html_access_data request(base);
  bool has_form;
  {
    // A person's page flow (at the exit screen) may replace the document.
    CHECKED_LOCK(automation_mgr_mutex);
    has_form = lastFlow().doc.form != nullptr;
    if (has_form) {
      request.setRequest("POST");
      request.addPost(formPost().c_str());
    }
  }
  if (!has_form) {
    TRACE(kTraceShutdown, "Automation: No HTML Form performing a GET!\n");
    TRACE(kTraceShutdown, "Sleeping 1 second...");
    sleep(1);
    TRACE(kTraceShutdown, "done.\n");
  }
  CHECKED_LOCK(automation_mgr_mutex);
  return flow(&request);
}

bool automation_mgr::recordStep(const step_outcome& outcome, bool first) {
  CHECKED_LOCK(status_mutex);
  // The first step only shows the current screen; a failing screen ends
  // every step, and each later one ends at the finish screen or when
  // automation has been switched off.
  bool ending =
      outcome.ret_code != 0 || (!first && (at_exit_screen() || !state_engine->getAutomation()));
  last_screen = outcome.page;
  // A form is automation's own to submit; the browser gets progress.
  if (!first) status_msg = outcome.form_left ? std::string() : outcome.page;
  seen_screen = current_screen();
  seen_finished = at_exit_screen();
  seen_place = current_place();
  if (ending) {
    automating = false;
    error = true;
    stop_reason = stop_reason_of(outcome.ret_code);
  }
  return ending;
}

std::string automation_mgr::processRequest(html_access_data* request) {
  {
    CHECKED_LOCK(automation_mgr_mutex);
    bool stopped;
    {
      CHECKED_LOCK(status_mutex);
      stopped = error;
    }
    if (stopped || at_exit_screen()) {
      // Automation has stopped, or come to the end: a person works on.
      step_outcome answered = flow(request);
      bool resumes = answered.ret_code == 0 && request->getRequestT() == html_access_data::POST;
      CHECKED_LOCK(status_mutex);
      error = !resumes;
      if (!resumes) return answered.page;
      status_counter = 0;  // a successful submission resumes automation
    }
  }
  startAutomationThread();
  CHECKED_LOCK(status_mutex);
  return status_msg.empty() ? progressPage() : status_msg;
}

std::string automation_mgr::progressPage() {
  if (++status_counter > 10) status_counter = 1;
  screen_mgr* screens = state_engine->screen();
  return automation_progress_page(screens->takeSnapshot(), screens->titles(), status_counter);
}

void automation_mgr::startAutomationThread() {
  CHECKED_LOCK(status_mutex);
  if (automating || error) return;
  automating = true;
  seen_screen = current_screen();
  seen_finished = at_exit_screen();
  seen_place = current_place();
  auto run = std::make_unique<automation_run>(this, usage_ticket::issue());
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // Taken back when the thread cannot start: its ticket goes with it below.
  int rc = start_detached_thread(&attr, automate_start, run, &thread);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    TRACE(kTraceError, "Unable to create the automation thread: rc (%d)\n", rc);
    automating = false;
    return;
  }
  TRACE(kTraceShutdown, "Created automation thread %ld\n", static_cast<long>(thread));
}

std::string automation_mgr::getStatus() {
  CHECKED_LOCK(status_mutex);
  return statusLocked();
}

std::string automation_mgr::getReport() {
  CHECKED_LOCK(status_mutex);
  return resultLocked() + statusLocked();
}

std::string automation_mgr::resultLocked() {
  if (automating) {
    // The first step shows the first screen even from before the list.
    return "Result: running step " + std::to_string(std::max<size_t>(seen_place.step, 1)) + " of " +
           std::to_string(seen_place.total) + "\n";
  }
  if (!error) return "Result: not started\n";
  if (at_exit_screen()) return "Result: finished\n";
  walk_place place = current_place();
  return "Result: stopped at step " + std::to_string(place.step) + " of " +
         std::to_string(place.total) + ", " + place.label + " (" + stop_reason + ")\n";
}

std::string automation_mgr::statusLocked() {
  bool enabled = state_engine->getAutomation();
  // While automation runs, the screen is the one its last recorded step
  // left: the screen list moves on inside a step, before the step's page
  // and flags are recorded.
  bool finished = automating ? seen_finished : at_exit_screen();
  std::string screen = automating ? seen_screen : current_screen();
  return std::string("Automation: ") + (enabled ? "Enabled\n" : "Disabled\n") +
         " Status: " + (automating ? "Running\n" : "Stopped\n") +
         " Stopped on Error: " + (error ? "True\n" : "False\n") +
         " Finished: " + (finished ? "True\n" : "False\n") + " Current screen: " + screen + "\n";
}

std::string automation_mgr::getLastScreen() {
  CHECKED_LOCK(status_mutex);
  return last_screen;
}
