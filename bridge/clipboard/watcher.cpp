#include "bridge/clipboard/watcher.hpp"

#include <cstdio>
#include <thread>

#include "bridge/server/workers.hpp"

namespace vornalith::bridge::clipboard {
namespace {

std::size_t content_size(const Clipboard& content) {
  return std::visit(
      [](const auto& c) {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, vornalith::clipboard::Text>) {
          return c.text.size();
        } else {
          return c.png.size();
        }
      },
      content);
}

OperationError rejected(const Error& error) {
  return OperationError{OperationError::Outcome::kRejected, error.joined()};
}

// Sets the desktop clipboard to `content`; the error is the request's.
std::optional<Error> put(Handle& handle, const Clipboard& content) {
  if (const auto* text = std::get_if<vornalith::clipboard::Text>(&content)) {
    return handle.set_text(text->text);
  }
  auto image = decode_png_base64(std::get<vornalith::clipboard::Png>(content).png);
  if (!image) return image.error();
  return handle.set_image(image.value());
}

}  // namespace

bool poll_once(Watcher& watcher, Handle& handle,
               std::optional<std::chrono::steady_clock::time_point>& backoff) {
  std::lock_guard poll(watcher.poll);
  if (!watcher.enabled) return true;
  const auto now = std::chrono::steady_clock::now();
  if (backoff && now < *backoff) return true;
  Read got;
  {
    std::lock_guard hash(watcher.hash_mutex);
    got = read(handle, watcher.hash);
  }
  if (got.costly) {
    backoff = now + kCostlyBackoff;
  } else {
    backoff.reset();
  }
  if (!got.content || content_size(*got.content) > kContentLimit) return true;
  {
    std::lock_guard last(watcher.last_mutex);
    if (watcher.last == got.content) return true;
    watcher.last = got.content;
  }
  return watcher.events.send(Outgoing{event::Clipboard{std::move(*got.content)}, {}});
}

void start_watcher(std::shared_ptr<Watcher> watcher) {
  spawn([watcher = std::move(watcher)] {
    auto handle = open();
    if (!handle) {
      std::fprintf(stderr, "bridge clipboard unavailable: %s\n", handle.error().joined().c_str());
      return;
    }
    std::optional<std::chrono::steady_clock::time_point> backoff;
    for (;;) {
      std::this_thread::sleep_for(kPollInterval);
      if (!poll_once(*watcher, *handle.value(), backoff)) return;
    }
  });
}

Service::Service(const EventSender& events, bool test_source) : events_(events) {
  if (test_source) return;
  watcher_ = std::make_shared<Watcher>(events);
  start_watcher(watcher_);
}

void Service::watch(bool enabled) {
  if (watcher_) watcher_->enabled = enabled;
}

bool Service::read(std::uint64_t id) {
  if (!watcher_) return events_.send(Outgoing{event::ClipboardRead{id, test_clipboard_, {}}, {}});
  auto handle = open();
  if (!handle) {
    return events_.send(
        Outgoing{event::ClipboardRead{id, std::nullopt, handle.error().joined()}, {}});
  }
  // A fresh hash: an image is always answered, even one the watcher has seen.
  std::optional<std::uint64_t> hash;
  Read got = clipboard::read(*handle.value(), hash);
  if (got.content && content_size(*got.content) > kContentLimit) {
    // Mended: content that cannot be carried is an error, not an empty clipboard.
    return events_.send(
        Outgoing{event::ClipboardRead{id, std::nullopt, std::string(kTooLarge)}, {}});
  }
  return events_.send(Outgoing{event::ClipboardRead{id, std::move(got.content), {}}, {}});
}

bool Service::set(std::uint64_t id, const Clipboard& content) {
  if (!watcher_) {
    test_clipboard_ = content;
    return events_.send(Outgoing{event::Clipboard{content}, {}}) &&
           events_.send(Outgoing{event::Completed{id, std::nullopt, {}}, {}});
  }
  auto fail = [&](const Error& error) {
    return events_.send(Outgoing{event::Completed{id, rejected(error), {}}, {}});
  };
  if (content_size(content) > kContentLimit) return fail(Error(std::string(kTooLarge)));
  auto handle = open();
  if (!handle) return fail(handle.error());
  if (auto error = put(*handle.value(), content)) return fail(*error);
  {
    std::lock_guard hash(watcher_->hash_mutex);
    Read back = clipboard::read(*handle.value(), watcher_->hash);
    std::lock_guard last(watcher_->last_mutex);
    watcher_->last = back.content ? std::move(back.content) : std::optional<Clipboard>(content);
  }
  return events_.send(Outgoing{event::Clipboard{content}, {}}) &&
         events_.send(Outgoing{event::Completed{id, std::nullopt, {}}, {}});
}

}  // namespace vornalith::bridge::clipboard
