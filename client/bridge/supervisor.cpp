#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <thread>

#include "client-log/diagnostics.hpp"
#include "client/bridge/child.hpp"
#include "client/bridge/inner.hpp"
#include "client/bridge_check.hpp"
#include "client/service.hpp"
#include "proto/bridge/frame.hpp"
#include "proto/json/codec.hpp"

namespace vornalith::bridge {

namespace {

// Writes what the mailbox queues; the mailbox writes the rest itself (see Mailbox::send). A frame
// goes out in one write: each write wakes the bridge's reader.
void writer_loop(std::shared_ptr<Mailbox> mailbox, int fd) {
  FdSink pipe(fd);
  BufferedSink sink(pipe);
  while (auto request = mailbox->next()) {
    if (!write(sink, *request, {})) break;
  }
  mailbox->stop_direct();
  // The bridge takes the end of its input as the order to release everything and shut down.
  ::close(fd);
}

void report(const Error& error) {
  diagnostics::failure("bridge", "Bridge failed.", error);
  std::string line = "bridge: " + error.joined() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::vector<std::string> arguments(Bridge::Inner& inner) {
  std::vector<std::string> args;
  if (inner.options.test_source) args.emplace_back("--test-source");
  if (inner.options.openh264) args.emplace_back("--openh264");
  // Only the service's first child may fetch the codec library.
  if (inner.download_pending.exchange(false)) args.emplace_back("--download-openh264");
  return args;
}

// One run of the child; returns the attempt's error.
std::optional<Error> run_once(Bridge::Inner& inner, const std::filesystem::path& program) {
  auto spawned = spawn_child(program, arguments(inner));
  if (!spawned) return spawned.error().context("start " + program.string());
  ChildProcess child = spawned.value();
  auto mailbox = std::make_shared<Mailbox>();
  // Non-blocking, so that a caller's direct write never waits for room; the writer thread waits.
  const int flags = ::fcntl(child.input, F_GETFL);
  if (flags >= 0 && ::fcntl(child.input, F_SETFL, flags | O_NONBLOCK) == 0) {
    mailbox->write_directly(child.input);
  }
  std::thread writer(writer_loop, mailbox, child.input);
  {
    std::lock_guard lock(inner.child_mutex);
    inner.child = child.pid;
    inner.run_mailbox = mailbox;
  }
  if (inner.stopping.load()) mailbox->close();
  FdSource pipe(child.output);
  BufferedSource source(pipe);
  std::optional<Error> read_error = read_events(inner, source, mailbox);
  ::close(child.output);

  {
    std::lock_guard lock(inner.slot_mutex);
    inner.mailbox.reset();
  }
  {
    std::lock_guard lock(inner.child_mutex);
    inner.child.reset();
    inner.run_mailbox.reset();
  }
  ::kill(child.pid, SIGKILL);
  auto waited = wait_child(child.pid);
  mailbox->close();
  writer.join();
  if (!waited) return waited.error();
  if (read_error) return read_error;
  if (!waited.value().empty() && !inner.restart_requested.load() && !inner.stopping.load()) {
    return Error("exited with " + waited.value());
  }
  return std::nullopt;
}

}  // namespace

vornalith::Result<std::filesystem::path> executable() {
  auto self = client::service::current_executable();
  if (!self) return self.error();
  return self.value().parent_path() / std::string(kBridgeProgram);
}

std::chrono::seconds restart_delay(unsigned& quick_ends, std::chrono::steady_clock::duration run) {
  if (run > kQuickRun) {
    quick_ends = 1;
  } else {
    ++quick_ends;
  }
  unsigned doublings = std::min(quick_ends - 1, kMaxBackoffDoublings);
  return std::chrono::seconds(1u << doublings);
}

void supervise(std::shared_ptr<Bridge::Inner> inner) {
  unsigned quick_ends = 0;
  for (;;) {
    auto began = std::chrono::steady_clock::now();
    std::optional<Error> error;
    auto program = inner->options.program.empty()
                       ? executable()
                       : vornalith::Result<std::filesystem::path>(inner->options.program);
    if (!program) {
      error = program.error();
    } else {
      error = run_once(*inner, program.value());
    }
    inner->ready.store(false);
    inner->operations.clear();
    inner->clipboards.clear();
    inner->captures.clear();
    inner->checks.clear();
    inner->values.clear();
    drop_streams(*inner);

    if (!inner->state.borrow()) {
      std::optional<rt::OneshotSender<std::optional<Error>>> waiter;
      {
        std::lock_guard lock(inner->start_mutex);
        waiter.swap(inner->start_waiter);
      }
      if (waiter) {
        (void)std::move(*waiter).send(
            std::optional<Error>(error ? *error : Error("it stopped before it was ready")));
      }
      return;
    }
    if (inner->stopping.load()) return;
    if (error) report(*error);
    if (inner->restart_requested.exchange(false)) continue;
    auto delay = restart_delay(quick_ends, std::chrono::steady_clock::now() - began);
    {
      std::lock_guard lock(inner->backoff_mutex);
      inner->next_start = std::chrono::steady_clock::now() + delay;
    }
    bool go_on = inner->pause_for(delay);
    {
      std::lock_guard lock(inner->backoff_mutex);
      inner->next_start.reset();
    }
    if (!go_on) return;
  }
}

void recheck(std::shared_ptr<Bridge::Inner> inner) {
  std::optional<std::vector<Permission>> previous;
  while (inner->pause_for(kRecheckInterval)) {
    if (!inner->ready.load()) continue;
    {
      bool enabled = inner->clipboard_changes.receiver_count() > 0;
      std::lock_guard lock(inner->slot_mutex);
      if (inner->mailbox) (void)inner->mailbox->send(request::WatchClipboard{enabled});
    }
    auto state = inner->state.borrow();
    std::vector<Permission> current = state ? state->missing : std::vector<Permission>{};
    if (current.empty() && !inner->recheck_requested.load()) {
      previous.reset();
      continue;
    }
    auto now = client::bridge_check::missing(inner->options.program, inner->options.control);
    if (!now) {
      report(now.error());
      continue;
    }
    const auto& before = previous ? *previous : current;
    bool granted = std::any_of(before.begin(), before.end(), [&](Permission p) {
      return std::find(now.value().begin(), now.value().end(), p) == now.value().end();
    });
    if (granted) {
      inner->recheck_requested.store(false);
      std::optional<pid_t> pid;
      {
        std::lock_guard lock(inner->child_mutex);
        pid = inner->child;
      }
      if (pid) {
        inner->restart_requested.store(true);
        {
          // The slot keeps the closed mailbox, so requests are refused until the new child is
          // ready; the writer ends and closes the child's input, on which it shuts down.
          std::lock_guard lock(inner->slot_mutex);
          if (inner->mailbox) inner->mailbox->close();
        }
        std::thread([inner, noted = *pid] {
          if (!inner->pause_for(kRestartGrace)) return;
          std::lock_guard lock(inner->child_mutex);
          if (inner->child == noted) ::kill(noted, SIGKILL);
        }).detach();
      }
    }
    // Everything wanted is granted: a requested recheck has nothing left to look for.
    if (now.value().empty()) inner->recheck_requested.store(false);
    previous = std::move(now).value();
  }
}

}  // namespace vornalith::bridge
