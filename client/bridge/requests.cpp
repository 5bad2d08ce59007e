#include <signal.h>
#include <sys/stat.h>

#include <boost/system/system_error.hpp>

#include "client/bridge/inner.hpp"
#include "rt/select.hpp"
#include "rt/time_limit.hpp"

namespace vornalith::bridge {

namespace {

constexpr int kStopPollMs = 10;
constexpr const char* kUnavailable = "the bridge is unavailable or busy";

// The reply, none when the run ended first; throws system_error(timed_out) past `limit`.
template <class T>
boost::asio::awaitable<std::optional<T>> wait_reply(Slot<T>& slot,
                                                    std::optional<std::chrono::seconds> limit) {
  if (!limit) co_return co_await slot.receiver().recv();
  co_return co_await rt::within(slot.receiver().recv(), *limit);
}

bool is_timeout(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::timed_out;
}

}  // namespace

boost::asio::awaitable<vornalith::Result<Bridge>> Bridge::start(BridgeOptions options) {
  if (options.program.empty()) {
    auto program = executable();
    if (!program) co_return program.error();
    options.program = program.value();
  }
  struct stat info {};
  if (::stat(options.program.c_str(), &info) != 0) {
    co_return Error(options.program.string() + " is missing; it belongs next to vornalith");
  }
  auto inner = std::make_shared<Inner>(std::move(options));
  auto [waiter, started] = rt::oneshot<std::optional<Error>>();
  inner->start_waiter.emplace(std::move(waiter));
  inner->supervisor = std::thread(supervise, inner);
  auto outcome = co_await started.recv();
  Bridge bridge(inner);
  if (outcome && !*outcome) {
    std::lock_guard lock(inner->supervisor_mutex);
    inner->recheck = std::thread(recheck, inner);
  }
  if (!outcome) co_return Error("it stopped before it was ready").context("start vornalith-bridge");
  if (*outcome) {
    inner->supervisor.join();
    co_return std::move(**outcome).context("start vornalith-bridge");
  }
  co_return bridge;
}

bool Bridge::send(Request request) const {
  std::lock_guard lock(inner_->slot_mutex);
  if (!inner_->mailbox) return false;
  return inner_->mailbox->send(std::move(request));
}

void Bridge::tear_down(Teardown teardown) const {
  std::lock_guard lock(inner_->slot_mutex);
  if (inner_->mailbox) inner_->mailbox->tear_down(teardown);
}

State Bridge::state() const {
  return inner_->state.borrow().value_or(State{});
}

rt::WatchReceiver<std::optional<State>> Bridge::changes() const {
  auto receiver = inner_->state.subscribe();
  (void)receiver.borrow_and_update();
  return receiver;
}

std::optional<Clipboard> Bridge::last_clipboard() const {
  std::lock_guard lock(inner_->clipboard_mutex);
  return inner_->last_clipboard;
}

rt::WatchReceiver<std::uint64_t> Bridge::clipboard_changes() const {
  return inner_->clipboard_changes.subscribe();
}

bool Bridge::ready() const {
  return inner_->ready.load();
}

rt::WatchReceiver<std::uint64_t> Bridge::readies() const {
  return inner_->readies.subscribe();
}

bool Bridge::between_runs() const {
  std::lock_guard lock(inner_->slot_mutex);
  return !inner_->mailbox || inner_->mailbox->closed();
}

std::optional<std::chrono::steady_clock::time_point> Bridge::next_start() const {
  std::lock_guard lock(inner_->backoff_mutex);
  return inner_->next_start;
}

std::optional<int> Bridge::child_pid() const {
  std::lock_guard lock(inner_->child_mutex);
  return inner_->child;
}

std::uint64_t Bridge::next_id() const {
  return inner_->ids.fetch_add(1);
}

std::map<std::uint64_t, std::size_t> Bridge::held_counts() const {
  std::map<std::uint64_t, std::size_t> counts;
  std::lock_guard lock(inner_->held_mutex);
  for (const auto& [owner, set] : inner_->pressed.held())
    counts[owner] = set.size();
  return counts;
}

std::size_t Bridge::inputs_in_flight() const {
  std::lock_guard lock(inner_->held_mutex);
  return inner_->pressed.pending().size();
}

void Bridge::request_recheck() const {
  inner_->recheck_requested.store(true);
}

void Bridge::stop() const {
  inner_->stopping.store(true);
  inner_->wake_stopped();
  std::optional<pid_t> pid;
  {
    std::lock_guard lock(inner_->child_mutex);
    if (inner_->run_mailbox) inner_->run_mailbox->close();
    pid = inner_->child;
  }
  // A child that does not shut down when its input closes is killed after the same grace as a
  // requested restart.
  auto until = std::chrono::steady_clock::now() + kRestartGrace;
  while (pid && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
    std::lock_guard lock(inner_->child_mutex);
    if (inner_->child != pid) pid.reset();
  }
  if (pid) {
    std::lock_guard lock(inner_->child_mutex);
    if (inner_->child == pid) ::kill(*pid, SIGKILL);
  }
  std::lock_guard lock(inner_->supervisor_mutex);
  if (inner_->supervisor.joinable()) inner_->supervisor.join();
  if (inner_->recheck.joinable()) inner_->recheck.join();
}

boost::asio::awaitable<vornalith::Result<Screenshot>> Bridge::screenshot(
    std::optional<request::Size> size, std::optional<Region> region, bool text) const {
  std::uint64_t id = next_id();
  Slot<CaptureReply> slot(inner_->captures, id);
  if (!send(request::Screenshot{id, size, region, text})) co_return Error(kUnavailable);
  auto reply = co_await wait_reply(slot, std::nullopt);
  if (!reply) co_return Error("the bridge is restarting");
  if (reply->error) co_return Error(*reply->error);
  co_return std::move(reply->shot);
}

boost::asio::awaitable<vornalith::Result<json::Value>> Bridge::computer_use(
    json::Value request) const {
  std::uint64_t id = next_id();
  Slot<ValueReply> slot(inner_->values, id);
  if (!send(request::ComputerUse{id, std::move(request)})) co_return Error(kUnavailable);
  std::optional<ValueReply> reply;
  try {
    reply = co_await wait_reply(slot, kComputerUseTimeout);
  } catch (const boost::system::system_error& e) {
    if (!is_timeout(e)) throw;
    co_return Error("deadline has elapsed").context("the computer-use helper did not answer");
  }
  if (!reply) co_return Error("channel closed").context("the bridge restarted");
  if (reply->error) co_return Error(*reply->error);
  co_return std::move(reply->value);
}

boost::asio::awaitable<vornalith::Result<std::optional<Clipboard>>> Bridge::read_clipboard() const {
  std::uint64_t id = next_id();
  Slot<ClipboardReply> slot(inner_->clipboards, id);
  if (!send(request::ReadClipboard{id})) co_return Error(kUnavailable);
  std::optional<ClipboardReply> reply;
  try {
    reply = co_await wait_reply(slot, kClipboardReadTimeout);
  } catch (const boost::system::system_error& e) {
    if (!is_timeout(e)) throw;
    co_return Error("deadline has elapsed").context("clipboard read timed out");
  }
  if (!reply) co_return Error("channel closed").context("the bridge restarted");
  if (reply->error) co_return Error(*reply->error);
  co_return std::move(reply->content);
}

boost::asio::awaitable<std::optional<OperationError>> Bridge::operation(
    std::uint64_t id, Request request, const char* restarted, const char* timed_out) const {
  Slot<std::optional<OperationError>> slot(inner_->operations, id);
  if (!send(std::move(request))) {
    co_return OperationError{OperationError::Outcome::kRejected, kUnavailable};
  }
  std::optional<std::optional<OperationError>> reply;
  try {
    reply = co_await wait_reply(slot, kOperationTimeout);
  } catch (const boost::system::system_error& e) {
    if (!is_timeout(e)) throw;
    co_return OperationError{OperationError::Outcome::kUnknown, timed_out};
  }
  if (!reply) co_return OperationError{OperationError::Outcome::kUnknown, restarted};
  co_return std::move(*reply);
}

boost::asio::awaitable<std::optional<OperationError>> Bridge::set_clipboard(
    Clipboard content) const {
  std::uint64_t id = next_id();
  return operation(id, request::SetClipboard{id, std::move(content)},
                   "bridge restarted before acknowledging the native operation; outcome unknown",
                   "native operation timed out; outcome unknown");
}

boost::asio::awaitable<std::optional<OperationError>> Bridge::input(
    std::uint64_t owner, std::vector<Input> events, std::optional<Screen> screen) const {
  constexpr const char* kRestarted =
      "bridge restarted before acknowledging native input; outcome unknown";
  constexpr const char* kTimedOut = "native input timed out; outcome unknown";
  std::optional<Slot<std::optional<OperationError>>> slot;
  std::uint64_t id = 0;
  {
    // Held across the hand-over so that the answer can never be handled before its record.
    std::lock_guard lock(inner_->held_mutex);
    auto records = Pressed::records(events);
    if (auto refusal = inner_->pressed.refuse(owner, records)) {
      co_return OperationError{OperationError::Outcome::kRejected, *refusal};
    }
    id = next_id();
    slot.emplace(inner_->operations, id);
    if (!send(request::Input{id, owner, std::move(events), screen})) {
      slot.reset();
      co_return OperationError{OperationError::Outcome::kRejected, kUnavailable};
    }
    inner_->pressed.sent(id, owner, std::move(records));
  }
  std::optional<std::optional<OperationError>> reply;
  try {
    reply = co_await wait_reply(*slot, kOperationTimeout);
  } catch (const boost::system::system_error& e) {
    if (!is_timeout(e)) throw;
    co_return OperationError{OperationError::Outcome::kUnknown, kTimedOut};
  }
  if (!reply) co_return OperationError{OperationError::Outcome::kUnknown, kRestarted};
  co_return std::move(*reply);
}

boost::asio::awaitable<Check> Bridge::check_input() const {
  std::uint64_t id = next_id();
  Slot<Check> slot(inner_->checks, id);
  if (!send(request::CheckInput{id})) co_return Check::failed(kUnavailable);
  auto reply = co_await wait_reply(slot, std::nullopt);
  if (!reply) co_return Check::failed("the bridge is restarting");
  co_return std::move(*reply);
}

}  // namespace vornalith::bridge
