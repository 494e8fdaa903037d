// The root of all engine state: one instance per engine process, created at
// start-up, destroyed at shutdown, owning every manager by value.
#ifndef KDL_ENGINE_STATE_MGR_H_
#define KDL_ENGINE_STATE_MGR_H_

#include "automation_mgr.h"
#include "daemon_mgr.h"
#include "engine_mutex.h"
#include "engine_var.h"
#include "html_access.h"
#include "screen_mgr.h"

class state_mgr {
 public:
  // Constructs the managers in declaration order; automation starts disabled.
  state_mgr();
  // Destroys the managers in reverse order: the daemon manager first, which
  // kills the background programs still running.
  virtual ~state_mgr();
  state_mgr(const state_mgr&) = delete;
  state_mgr& operator=(const state_mgr&) = delete;

  // The page-flow controller in charge of browser requests: the automation
  // manager while automation is enabled, else the plain controller.
  html_access* htmlaccess() EXCLUDES(state_mgr_mutex);

  void enableAutomation(bool enable) EXCLUDES(state_mgr_mutex);
  bool getAutomation() EXCLUDES(state_mgr_mutex);

  // The managers. The addresses never change; each manager guards its own data.
  automation_mgr* automate() { return &automation; }
  screen_mgr* screen() { return &screens; }
  engine_var* variable() { return &variables; }
  daemon_mgr* daemon() { return &daemons; }

 private:
  static engine_mutex state_mgr_mutex;

  html_access html;
  automation_mgr automation;
  screen_mgr screens;
  engine_var variables;
  daemon_mgr daemons;
  bool enable_automation GUARDED_BY(state_mgr_mutex) = false;
};

// The one state manager of the process; null before start-up and after exit.
extern state_mgr* state_engine;

#endif  // KDL_ENGINE_STATE_MGR_H_
