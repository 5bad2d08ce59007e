#include "rt/select.hpp"

#include "rt/detail/waiter.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace vornalith::rt::detail {

namespace {

// One wait of a Select. Lives on the strand: every member is touched only there.
class Race : public std::enable_shared_from_this<Race> {
 public:
  Race(const SelectStrand& strand, std::size_t n, bool abandon)
      : strand_(strand),
        signals_(new boost::asio::cancellation_signal[n]),
        running_(n, false),
        abandon_(abandon) {}

  void start(std::span<std::optional<boost::asio::awaitable<void>>> bodies, std::size_t first) {
    std::size_t n = bodies.size();
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t i = (first + k) % n;
      if (!bodies[i] || cancelled_) continue;
      running_[i] = true;
      ++remaining_;
      boost::asio::co_spawn(strand_, std::move(*bodies[i]),
                            boost::asio::bind_cancellation_slot(signals_[i].slot(),
                                                                BranchEnd(shared_from_this(), i)));
    }
    starting_ = false;
    if (remaining_ == 0) complete();
  }

  void cancel_all() {
    if (cancelled_) return;
    cancelled_ = true;
    // The signal reaches a branch's innermost wait on this thread: the co_spawn's executor is
    // this strand, so its forwarding dispatch runs inline.
    bool& abandoning = abandoning_waits();
    const bool was = std::exchange(abandoning, abandon_);
    for (std::size_t i = 0; i < running_.size(); ++i) {
      if (running_[i]) signals_[i].emit(boost::asio::cancellation_type::terminal);
    }
    abandoning = was;
  }

  void set_done(std::shared_ptr<Waiter<bool>> done) { done_ = std::move(done); }
  const SelectStrand& strand() const { return strand_; }

 private:
  // The completion of branch i's task. An abandoned branch's task never completes: its frames
  // are destroyed on the strand, and with them this handler, which then reports the end.
  class BranchEnd {
   public:
    BranchEnd(std::shared_ptr<Race> race, std::size_t i) : race_(std::move(race)), i_(i) {}
    BranchEnd(BranchEnd&& other) noexcept = default;
    BranchEnd& operator=(BranchEnd&&) = delete;
    ~BranchEnd() {
      if (race_) race_->abandoned(i_);
    }
    void operator()(std::exception_ptr) { std::exchange(race_, nullptr)->ended(i_); }

   private:
    std::shared_ptr<Race> race_;
    std::size_t i_;
  };

  void ended(std::size_t i) {
    running_[i] = false;
    --remaining_;
    cancel_all();
    if (remaining_ == 0 && !starting_) complete();
  }

  // Branch i's frames were destroyed unfinished: it was abandoned after cancel_all(), or its
  // context is shutting down.
  void abandoned(std::size_t i) {
    running_[i] = false;
    --remaining_;
    if (remaining_ == 0 && !starting_) complete();
  }

  void complete() {
    auto done = std::move(done_);
    done->resolve(true);
    done->fire();
  }

  SelectStrand strand_;
  std::unique_ptr<boost::asio::cancellation_signal[]> signals_;
  std::vector<bool> running_;
  std::size_t remaining_ = 0;
  bool starting_ = true;
  bool cancelled_ = false;
  bool abandon_;
  std::shared_ptr<Waiter<bool>> done_;
};

// In the caller's cancellation slot: the branches are cancelled, and the caller still waits for
// them to settle, since a branch may have taken its item already.
class RaceCanceller {
 public:
  explicit RaceCanceller(std::shared_ptr<Race> race) : race_(std::move(race)) {}
  void operator()(boost::asio::cancellation_type type) {
    if ((type & boost::asio::cancellation_type::all) == boost::asio::cancellation_type::none) {
      return;
    }
    boost::asio::post(race_->strand(), [race = race_] { race->cancel_all(); });
  }

 private:
  std::shared_ptr<Race> race_;
};

}  // namespace

boost::asio::awaitable<void> race(const SelectStrand& strand,
                                  std::span<std::optional<boost::asio::awaitable<void>>> bodies,
                                  std::size_t first, bool abandon) {
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, WaitSignature<bool>>(
      [&](auto handler) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto race = std::make_shared<Race>(strand, bodies.size(), abandon);
        race->set_done(std::make_shared<WaiterImpl<decltype(handler), bool>>(std::move(handler)));
        if (slot.is_connected()) slot.template emplace<RaceCanceller>(race);
        boost::asio::dispatch(strand, [race, bodies, first] { race->start(bodies, first); });
      },
      boost::asio::use_awaitable);
}

std::size_t random_index(std::size_t n) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

}  // namespace vornalith::rt::detail
