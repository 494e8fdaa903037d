// The usage counter: clients accepted and not yet finished, on which shutdown
// waits. Every accepted connection adds one, and its end subtracts exactly one.
// Code that serves a client holds a usage_ticket rather than calling
// incCounter/decCounter in pairs, so that every way out gives the count back.
#ifndef KDL_ENGINE_USAGE_COUNTER_H_
#define KDL_ENGINE_USAGE_COUNTER_H_

#include <utility>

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

// One client in service, counted for as long as the ticket lives: issue()
// counts it in (incCounter), and the destructor counts it out (decCounter)
// exactly once, on whichever thread the ticket ends. Move-only: a ticket
// moves with the client it stands for (to a page worker, say); a moved-from
// or default-made ticket counts nothing.
class usage_ticket {
 public:
  usage_ticket() = default;
  static usage_ticket issue() {
    incCounter();
    return usage_ticket(true);
  }
  usage_ticket(usage_ticket&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  usage_ticket& operator=(usage_ticket&& other) noexcept {
    if (this != &other) {
      give_back();
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  usage_ticket(const usage_ticket&) = delete;
  usage_ticket& operator=(const usage_ticket&) = delete;
  ~usage_ticket() { give_back(); }

  // True while the ticket counts a client.
  bool held() const { return held_; }

 private:
  explicit usage_ticket(bool held) : held_(held) {}
  void give_back() {
    if (std::exchange(held_, false)) decCounter();
  }

  bool held_ = false;
};

#endif  // KDL_ENGINE_USAGE_COUNTER_H_
