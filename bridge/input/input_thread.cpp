#include "bridge/input/input_thread.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "bridge/input/held.hpp"

namespace vornalith::bridge::input {

namespace {

constexpr std::string_view kGeometryChanged =
    "display geometry changed; take another screenshot before input";

class InputThread {
 public:
  InputThread(EventSink events, std::shared_ptr<Teardown> teardown, Platform platform)
      : events_(std::move(events)),
        teardown_(std::move(teardown)),
        platform_(std::move(platform)),
        backend_(TestBackend{}) {}

  void run(ThreadReceiver<Job> jobs) {
    backend_ = injector(platform_);
    while (true) {
      std::optional<Job> next;
      if (jobs.recv_until(restore_due(), next) == Recv::kTimedOut) {
        restore();
        continue;
      }
      if (!next) {
        // Every sender is gone: nobody is left to tell.
        (void)release(backend_, platform_, held_, std::nullopt);
        return;
      }
      std::visit([&](auto& j) { handle(j); }, *next);
      if (!after_job()) {
        jobs.close();
        return;
      }
    }
  }

 private:
  void handle(job::Input& job) {
    reattach(backend_, platform_);
    std::optional<Error> job_error;
    if (job.screen) {
      vornalith::Result<Screen> current =
          platform_.screen ? platform_.screen()
                           : vornalith::Result<Screen>(Error("no screen to compare"));
      if (!current) {
        job_error = current.error();
      } else {
        const Screen& now = current.value();
        const Screen& seen = *job.screen;
        if (now.id != seen.id || now.width != seen.width || now.height != seen.height ||
            now.pixel_width != seen.pixel_width || now.pixel_height != seen.pixel_height)
          job_error = Error(std::string(kGeometryChanged));
      }
    }

    event::Completed completed{job.id, std::nullopt, {}};
    std::optional<OperationError> first;
    std::optional<OperationError> last_unknown;
    // A click's move, press and release reach the X server with one round trip, not three.
    std::optional<std::vector<Injected>> together;
    if (!job_error) together = press_together(backend_, held_, job.owner, job.events);
    for (std::size_t i = 0; i < job.events.size(); ++i) {
      Injected result = job_error  ? Injected(InjectError::plain(Error(job_error->message())))
                        : together ? std::move((*together)[i])
                                   : press(backend_, platform_, held_, job.owner, job.events[i]);
      if (!result) continue;
      completed.failed.push_back(static_cast<std::uint32_t>(i));
      OperationError error = result->operation();
      if (error.outcome == OperationError::Outcome::kUnknown) last_unknown = error;
      if (!first) first = std::move(error);
    }
    completed.error = last_unknown ? last_unknown : first;
    events_(std::move(completed));
    ++done_;
  }

  void handle(job::Release&) {}

  void handle(job::Check& job) {
    reattach(backend_, platform_);
    (void)job.reply.try_send(check(backend_));
  }

  void handle(job::Barrier& job) { (void)job.reply.try_send(std::monostate{}); }

  std::optional<std::chrono::steady_clock::time_point> restore_due() const {
    auto* x11 = std::get_if<std::unique_ptr<X11Input>>(&backend_);
    return x11 ? (*x11)->restore_due() : std::nullopt;
  }

  // Empties the spare keycodes of a pause in typing; a failure there is no job's, and the next
  // text binds what it needs again.
  void restore() {
    if (auto* x11 = std::get_if<std::unique_ptr<X11Input>>(&backend_)) {
      (void)(*x11)->restore_spares();
    }
  }

  // False when the thread is to end.
  bool after_job() {
    Teardown::Due due = teardown_->due(done_);
    for (std::uint64_t owner : due.owners) {
      auto remaining = release(backend_, platform_, held_, owner);
      events_(event::Released{owner, std::move(remaining)});
    }
    if (!due.shutdown) return true;
    auto remaining = release(backend_, platform_, held_, std::nullopt);
    events_(event::Released{std::nullopt, std::move(remaining)});
    (void)due.shutdown->try_send(std::monostate{});
    return false;
  }

  EventSink events_;
  std::shared_ptr<Teardown> teardown_;
  Platform platform_;
  Backend backend_;
  HeldTable held_;
  std::uint64_t done_ = 0;
};

}  // namespace

void Teardown::accepted() {
  std::lock_guard lock(mutex_);
  ++accepted_;
}

void Teardown::release(std::uint64_t owner) {
  std::lock_guard lock(mutex_);
  releases_.emplace_back(owner, accepted_);
}

void Teardown::shut_down(ShutdownSignal signal) {
  std::optional<ShutdownSignal> previous;
  std::lock_guard lock(mutex_);
  previous.swap(shutdown_);
  shutdown_.emplace(std::move(signal));
}

Teardown::Due Teardown::due(std::uint64_t done) {
  Due due;
  std::lock_guard lock(mutex_);
  std::erase_if(releases_, [&](const auto& entry) {
    if (entry.second > done) return false;
    due.owners.push_back(entry.first);
    return true;
  });
  due.shutdown.swap(shutdown_);
  return due;
}

ThreadSender<Job> spawn(EventSink events, std::shared_ptr<Teardown> teardown, Platform platform) {
  auto [sender, receiver] = thread_channel<Job>(kJobCapacity);
  try {
    std::thread([thread = std::make_unique<InputThread>(std::move(events), std::move(teardown),
                                                        std::move(platform)),
                 jobs = std::move(receiver)]() mutable {
      thread->run(std::move(jobs));
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::exit(1);
  }
  return std::move(sender);
}

event::Completed refused(const job::Input& job) {
  event::Completed completed{
      job.id, OperationError{OperationError::Outcome::kRejected, std::string(kQueueFull)}, {}};
  for (std::size_t i = 0; i < job.events.size(); ++i)
    completed.failed.push_back(static_cast<std::uint32_t>(i));
  return completed;
}

}  // namespace vornalith::bridge::input
