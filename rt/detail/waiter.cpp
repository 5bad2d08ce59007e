#include "rt/detail/waiter.hpp"

#include <atomic>
#include <vector>

namespace vornalith::rt::detail {

namespace {

// Looking a service up takes the context's registry lock; waits are frequent, so each thread
// remembers its last answer. A context can be destroyed and another built at the same address,
// so any registry's destruction makes every remembered answer stale.
std::atomic<std::uint64_t> registry_epoch{0};

struct CachedRegistry {
  boost::asio::execution_context* context = nullptr;
  WaiterRegistry* registry = nullptr;
  std::uint64_t epoch = 0;
};

}  // namespace

boost::asio::execution_context::id WaiterRegistry::id;

bool& abandoning_waits() {
  thread_local bool abandoning = false;
  return abandoning;
}

WaiterRegistry::WaiterRegistry(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

WaiterRegistry::~WaiterRegistry() {
  registry_epoch.fetch_add(1, std::memory_order_acq_rel);
}

WaiterRegistry& WaiterRegistry::of_context(boost::asio::execution_context& context) {
  thread_local CachedRegistry cached;
  auto epoch = registry_epoch.load(std::memory_order_acquire);
  if (cached.context != &context || cached.epoch != epoch) {
    cached = {&context, &boost::asio::use_service<WaiterRegistry>(context), epoch};
  }
  return *cached.registry;
}

void WaiterRegistry::add(WaiterBase* waiter) {
  std::lock_guard lock(mutex_);
  if (shut_down_) {
    // Nothing runs on this context any more, so this wait could never be resumed.
    waiter->orphaned_.store(true, std::memory_order_release);
    return;
  }
  waiter->registry_prev_ = nullptr;
  waiter->registry_next_ = head_;
  if (head_) head_->registry_prev_ = waiter;
  head_ = waiter;
}

bool WaiterRegistry::remove(WaiterBase* waiter) {
  std::lock_guard lock(mutex_);
  if (waiter->registry_prev_ == nullptr && head_ != waiter) return false;
  (waiter->registry_prev_ ? waiter->registry_prev_->registry_next_ : head_) =
      waiter->registry_next_;
  if (waiter->registry_next_) waiter->registry_next_->registry_prev_ = waiter->registry_prev_;
  waiter->registry_prev_ = waiter->registry_next_ = nullptr;
  return true;
}

void WaiterRegistry::shutdown() {
  std::vector<std::shared_ptr<WaiterBase>> orphans;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    while (WaiterBase* w = head_) {
      head_ = w->registry_next_;
      if (head_) head_->registry_prev_ = nullptr;
      w->registry_prev_ = w->registry_next_ = nullptr;
      w->orphaned_.store(true, std::memory_order_release);
      // A waiter being destroyed right now cannot be locked; its own destructor finds it gone.
      if (auto owned = w->weak_from_this().lock()) orphans.push_back(std::move(owned));
    }
  }
  // Outside the lock: destroying a coroutine runs destructors that may wake other waiters.
  for (auto& w : orphans)
    w->orphan();
}

}  // namespace vornalith::rt::detail
