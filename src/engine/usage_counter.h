// The usage counter: clients accepted and not yet finished, on which shutdown
// waits. Every accepted connection adds one, and its end subtracts exactly one.
#ifndef KDL_ENGINE_USAGE_COUNTER_H_
#define KDL_ENGINE_USAGE_COUNTER_H_

// One more client in service; also advances the client serial number.
// Returns the new number of clients in service.
int incCounter();
// One client finished. Returns the new number of clients in service.
int decCounter();
// The number of clients in service.
int statCounter();
// The serial number of the most recently accepted client (the client number
// of trace lines).
int clientNumber();

#endif  // KDL_ENGINE_USAGE_COUNTER_H_
