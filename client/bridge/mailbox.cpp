#include "client/bridge/mailbox.hpp"

namespace vornalith::bridge {

Request Teardown::request() const {
  if (kind == Kind::kStop) return request::Stop{id};
  return request::Release{id};
}

bool Mailbox::send(Request request) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= kMailboxCapacity) return false;
    ++sequence_;
    queue_.emplace_back(sequence_, std::move(request));
  }
  wake_.notify_one();
  return true;
}

void Mailbox::tear_down(Teardown teardown) {
  {
    std::lock_guard lock(mutex_);
    teardowns_.insert_or_assign(teardown, sequence_);
  }
  wake_.notify_one();
}

std::optional<Request> Mailbox::next() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) return std::nullopt;
    if (!teardowns_.empty()) {
      auto first = teardowns_.begin();
      for (auto it = teardowns_.begin(); it != teardowns_.end(); ++it) {
        if (it->second < first->second) first = it;
      }
      if (!queue_.empty() && queue_.front().first <= first->second) {
        Request front = std::move(queue_.front().second);
        queue_.pop_front();
        return front;
      }
      Request teardown = first->first.request();
      teardowns_.erase(first);
      return teardown;
    }
    if (!queue_.empty()) {
      Request front = std::move(queue_.front().second);
      queue_.pop_front();
      return front;
    }
    wake_.wait(lock);
  }
}

void Mailbox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    teardowns_.clear();
  }
  wake_.notify_all();
}

bool Mailbox::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace vornalith::bridge
