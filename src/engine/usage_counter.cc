/*
 * Keeps two process-wide counts under one mutex: incCounter raises both, decCounter lowers only
 * one, so clientNumber's total never falls while statCounter's can.
 */
#include "usage_counter.h"

#include "engine_mutex.h"

namespace {

engine_mutex usage_counter_mutex;
int usageCounter GUARDED_BY(usage_counter_mutex) = 0;
int localCounter GUARDED_BY(usage_counter_mutex) = 0;

}  // namespace

int incCounter() {
  CHECKED_LOCK(usage_counter_mutex);
  ++usageCounter;
  ++localCounter;
  return usageCounter;
}

int decCounter() {
  CHECKED_LOCK(usage_counter_mutex);
  return --usageCounter;
}

int statCounter() {
  CHECKED_LOCK(usage_counter_mutex);
  return usageCounter;
}

int clientNumber() {
  CHECKED_LOCK(usage_counter_mutex);
  return localCounter;
}
