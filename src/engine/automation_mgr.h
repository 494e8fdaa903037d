// The automation manager: a page-flow controller whose own thread acts as a
// browser that always presses "Next". It shows the current screen, submits
// every form with the values it holds (those the variable store filled in,
// from a loaded answer file for instance), asks again once a second for
// pages without a form, and stops at the exit screen, at a failing screen
// or when automation is switched off. Meanwhile a browser sees a progress
// page (or the page of a form-less screen); once automation has stopped it
// gets the interactive page flow, and a successful submission from it
// resumes automation.
//
// Two locks. automation_mgr_mutex serialises the automation thread's page
// flow with a person's and is held through screen runs, so the main thread
// never takes it: a screen may call any client at any time. status_mutex
// guards what status, last-page and go requests read and is never held
// through a screen run.
//
// Lock order: automation_mgr_mutex, then status_mutex or html_access_mutex;
// status_mutex before state_mgr_mutex and screen_mgr_mutex.
#ifndef KDL_ENGINE_AUTOMATION_MGR_H_
#define KDL_ENGINE_AUTOMATION_MGR_H_

#include <string>

#include "automation_progress.h"
#include "engine_mutex.h"
#include "html_access.h"
#include "thread_annotations.h"

class automation_mgr : public html_access {
 public:
  automation_mgr() = default;
  ~automation_mgr() override = default;

  // The reply to a browser request while automation is enabled.
  std::string processRequest(html_access_data* request) override
      EXCLUDES(automation_mgr_mutex, status_mutex);

  // Starts the automation thread unless it runs or automation has stopped.
  // The thread counts as a client in service (the usage counter) until it
  // has ended, so that shutdown never destroys the managers under it.
  // Never waits for a screen run.
  void startAutomationThread() EXCLUDES(status_mutex);

  // "Automation: Enabled|Disabled\n Status: Running|Stopped\n Stopped on
  // Error: True|False\n Finished: True|False\n Current screen: <name>\n".
  // One snapshot: read under status_mutex, which the automation thread holds
  // whenever it changes its flags. Never waits for a screen run.
  std::string getStatus() EXCLUDES(status_mutex);

  // One plain line, then getStatus's lines, from one snapshot:
  //   "Result: not started\n"            automation has not run yet
  //   "Result: running step N of M\n"    the walk is on step N
  //   "Result: finished\n"               the walk reached the finish screen
  //   "Result: stopped at step N of M, <title> (<reason>)\n"
  // where the steps are the list screens and the finish screen, <title> is
  // the screen's page title (else its file name) and <reason> says why the
  // walk ended there (a screen program's exit status, a cancelled screen,
  // a step back, automation switched off).
  std::string getReport() EXCLUDES(status_mutex);

  // The last page the automation thread produced, header lines included.
  std::string getLastScreen() EXCLUDES(status_mutex);

  // The form of the current document as automation posts it: each bound
  // item with a value as "key=value&" (checkbox and radio markers removed;
  // "%", "&", "=" and "+" encoded so that the screen receives the stored
  // value), then "Next=Auto". REQUIRES: the document has a form.
  std::string formPost() const REQUIRES(automation_mgr_mutex);

 private:
  // The thread's entry: `start` is the run record it owns (its manager and
  // its usage ticket, given back when the thread ends).
  static void* automate_start(void* start);
  void automate() EXCLUDES(automation_mgr_mutex, status_mutex);
  // What one page-flow call of the automation thread produced.
  struct step_outcome {
    std::string page;
    bool form_left;  // the new document has a form
    int ret_code;    // lastRetCode after the call
  };
  // One step after the first: posts the form (or asks again by GET when the
  // page has none).
  step_outcome step(const html_access_data& base) EXCLUDES(automation_mgr_mutex);
  // The base page flow on this controller, and what it left.
  step_outcome flow(html_access_data* request) REQUIRES(automation_mgr_mutex);
  // Records a step for status readers in one critical section: its page, the
  // screen it left, and, when automation ends with it, both flags. Returns
  // true when automation ends.
  bool recordStep(const step_outcome& outcome, bool first) EXCLUDES(status_mutex);
  std::string progressPage() REQUIRES(status_mutex);
  std::string statusLocked() REQUIRES(status_mutex);
  std::string resultLocked() REQUIRES(status_mutex);

  // theDoc and lastRetCode as the last page flow on this controller left
  // them. Safe without html_access_mutex: they change only inside page flows
  // on this object, and every one of them (the automation thread's steps,
  // the first included, and a person's flow) runs with automation_mgr_mutex
  // held, which the caller holds too.
  struct flow_result {
    const html_document& doc;
    int ret_code;
  };
  flow_result lastFlow() const REQUIRES(automation_mgr_mutex) NO_THREAD_SAFETY_ANALYSIS;

  static engine_mutex automation_mgr_mutex;
  static engine_mutex status_mutex;

  bool automating GUARDED_BY(status_mutex) = false;
  bool error GUARDED_BY(status_mutex) = false;
  std::string status_msg GUARDED_BY(status_mutex);
  std::string last_screen GUARDED_BY(status_mutex);
  int status_counter GUARDED_BY(status_mutex) = 0;
  // The screen and finish flag as the last recorded step left them.
  std::string seen_screen GUARDED_BY(status_mutex);
  bool seen_finished GUARDED_BY(status_mutex) = false;
  walk_place seen_place GUARDED_BY(status_mutex);
  // Why the last run of the thread ended, for getReport.
  std::string stop_reason GUARDED_BY(status_mutex);
};

#endif  // KDL_ENGINE_AUTOMATION_MGR_H_
