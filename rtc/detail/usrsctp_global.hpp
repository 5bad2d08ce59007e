// The process-wide side of usrsctp. The library keeps one stack per process: it is initialised
// once without threads, its timers are advanced by whichever engine runs first past a tick, and
// its output callback may fire for any association on any thread. Each association therefore
// owns a locked outbound queue registered here under a token, which is also the AF_CONN address
// usrsctp hands back to the callback.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "rtc/types.hpp"

namespace vornalith::rtc::detail {

// Outbound SCTP packets of one association, filled by usrsctp's output callback.
class SctpOutbox {
 public:
  void push(const uint8_t* data, size_t size);
  std::optional<Bytes> pop();
  // Called after a packet was queued by a thread that is not driving this association (a timer
  // run for another engine), so that the owner polls again. Called with no lock held.
  void set_waker(std::function<void()> waker);
  // Marks the current thread as driving the association that owns this outbox.
  class Driving {
   public:
    explicit Driving(const SctpOutbox* outbox);
    ~Driving();
    Driving(const Driving&) = delete;
    Driving& operator=(const Driving&) = delete;

   private:
    const SctpOutbox* previous_;
  };

 private:
  std::mutex mutex_;
  std::deque<Bytes> packets_;
  std::function<void()> waker_;
};

// Initialises usrsctp once and registers an outbox; returns its token (never 0).
uintptr_t usrsctp_register(std::shared_ptr<SctpOutbox> outbox);
void usrsctp_unregister(uintptr_t token);
// Advances usrsctp's clock to `now`, firing due timers of every association. Timers run on one
// thread at a time: usrsctp's tick keeps the callout being run and the next one in globals of its
// own, so two threads ticking at once could skip or lose timers.
// A time slightly behind the clock (another engine's thread read it later) changes nothing; one
// more than a second behind (a new virtual time line in tests) restarts the count without firing.
// Returns the milliseconds handed to usrsctp's timers.
uint32_t usrsctp_advance(Instant now);

}  // namespace vornalith::rtc::detail
