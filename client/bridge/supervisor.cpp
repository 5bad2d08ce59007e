#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "client-log/diagnostics.hpp"
#include "client/bridge/child.hpp"
#include "client/bridge/inner.hpp"
#include "proto/bridge/frame.hpp"
#include "proto/json/codec.hpp"

namespace vornalith::bridge {

namespace {

void writer_loop(std::shared_ptr<Mailbox> mailbox, int fd) {
  FdSink sink(fd);
  while (auto request = mailbox->next()) {
    if (!write(sink, *request, {})) break;
  }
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
  std::thread writer(writer_loop, mailbox, child.input);
  {
    std::lock_guard lock(inner.child_mutex);
    inner.child = child.pid;
    inner.run_mailbox = mailbox;
  }
  if (inner.stopping.load()) mailbox->close();
  FdSource source(child.output);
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
  std::error_code code;
  auto self = std::filesystem::read_symlink("/proc/self/exe", code);
  if (code) return Error(code.message());
  return self.replace_filename(std::string(kBridgeProgram));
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
    // The wait ends early when the service stops the bridge.
    auto until = std::chrono::steady_clock::now() + delay;
    while (!inner->stopping.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (inner->stopping.load()) return;
  }
}

vornalith::Result<std::vector<Permission>> missing(const std::filesystem::path& program,
                                                   bool control) {
  std::string status;
  auto output = run_collect(program, {"check"}, status);
  if (!output) return output.error().context("run vornalith-bridge");
  if (!status.empty()) return Error("bridge permission check exited with " + status);
  auto list = json::from_text<std::vector<Permission>>(output.value());
  if (!list) {
    return Error(list.error().text()).context("read vornalith-bridge's permissions");
  }
  std::vector<Permission> out = std::move(*list);
  if (!control) std::erase(out, Permission::accessibility);
  return out;
}

}  // namespace vornalith::bridge
