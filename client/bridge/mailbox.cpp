#include "client/bridge/mailbox.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "proto/bridge/frame.hpp"
#include "proto/bridge/io.hpp"

namespace vornalith::bridge {

static_assert(kDirectFrameLimit <= PIPE_BUF);

Request Teardown::request() const {
  if (kind == Kind::kStop) return request::Stop{id};
  return request::Release{id};
}

bool Mailbox::send(Request request) {
  Bytes frame;
  bool direct = false;
  {
    std::lock_guard lock(mutex_);
    direct = direct_fd_ >= 0;
  }
  if (direct) {
    MemorySink sink(frame);
    if (!write(sink, request, {}) || frame.size() > kDirectFrameLimit) frame.clear();
  }
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= kMailboxCapacity) return false;
    // Written here only when the writer thread has nothing before it; the write is all or nothing.
    if (!frame.empty() && direct_fd_ >= 0 && queue_.empty() && teardowns_.empty() && !writing_) {
      ssize_t n;
      do {
        n = ::write(direct_fd_, frame.data(), frame.size());
      } while (n < 0 && errno == EINTR);
      if (n == static_cast<ssize_t>(frame.size())) {
        ++sequence_;
        return true;
      }
    }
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
  // The writer asks again only once it has written what it took before.
  writing_ = false;
  for (;;) {
    if (closed_) return std::nullopt;
    writing_ = true;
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
    writing_ = false;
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

void Mailbox::write_directly(int fd) {
  std::lock_guard lock(mutex_);
  direct_fd_ = fd;
}

void Mailbox::stop_direct() {
  std::lock_guard lock(mutex_);
  direct_fd_ = -1;
}

bool Mailbox::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace vornalith::bridge
