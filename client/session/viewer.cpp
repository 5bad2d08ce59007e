#include "client/session/viewer.hpp"

#include <algorithm>
#include <utility>

#include "client-log/diagnostics.hpp"
#include "client/desktop/doctor.hpp"
#include "client/session/reply.hpp"
#include "client/session/serve.hpp"
#include "client/ssh/server.hpp"
#include "proto/json/codec.hpp"
#include "rt/select.hpp"

namespace vornalith::client::session {

namespace asio = boost::asio;

namespace {

// Runs a session task and reports how it ended on `finished`.
asio::awaitable<void> report(asio::awaitable<TaskResult> task,
                             rt::UnboundedSender<TaskResult> finished) {
  TaskResult result;
  try {
    result = co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    result = Error(e.what());
  } catch (const std::exception& e) {
    result = Error(e.what()).context("a session task failed");
  }
  (void)finished.send(std::move(result));
}

asio::awaitable<TaskResult> run_doctor(std::shared_ptr<desktop::Context> context,
                                       std::vector<Scope> scopes, peer::Session session,
                                       rtc::ChannelId channel, std::uint64_t id,
                                       std::shared_ptr<std::atomic<std::size_t>> doctors) {
  struct Count {
    std::shared_ptr<std::atomic<std::size_t>> n;
    ~Count() { n->fetch_sub(1); }
  } count{std::move(doctors)};
  Result<Payload> result = Payload{};
  try {
    Doctor report = co_await rt::with_timeout(desktop::doctor(*context, std::move(scopes), true),
                                              kDoctorTimeLimit);
    std::string text = json::to_string(report);
    result = Payload{Bytes(text.begin(), text.end()), std::nullopt};
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::timed_out) throw;
    result = Error("deadline has elapsed").context("operation timed out");
  }
  if (!result.ok()) diagnostics::failure("control", "Remote operation failed.", result.error());
  co_return co_await reply(session, channel, id, std::move(result));
}

// An SSH connection never ends the session, however it ends.
asio::awaitable<TaskResult> serve_ssh(std::shared_ptr<const ssh::ServerConfig> config,
                                      peer::ChannelStream stream) {
  co_await ssh::serve(std::move(config), std::move(stream));
  co_return std::nullopt;
}

}  // namespace

Viewer::Viewer(asio::any_io_executor executor, std::shared_ptr<desktop::Context> context,
               peer::Session session, std::vector<Scope> scopes)
    : executor_(std::move(executor)),
      context_(std::move(context)),
      session_(std::move(session)),
      scopes_(std::move(scopes)),
      finished_tx_(rt::unbounded_channel<TaskResult>().first),
      finished_rx_(rt::unbounded_channel<TaskResult>().second),
      results_tx_(rt::channel<StartResult>(kStartResults).first),
      results_rx_(rt::channel<StartResult>(kStartResults).second),
      bandwidth_(std::min(context_->config.video.max_bitrate, kInitialBitrate)),
      video_clock_(std::chrono::steady_clock::now()),
      audio_clock_(std::chrono::steady_clock::now()) {
  auto [tx, rx] = rt::unbounded_channel<TaskResult>();
  finished_tx_ = std::move(tx);
  finished_rx_ = std::move(rx);
  auto results = rt::channel<StartResult>(kStartResults);
  results_tx_ = std::move(results.first);
  results_rx_ = std::move(results.second);
  owner_.emplace(context_->bridge);
}

Viewer::~Viewer() {
  // Tasks first: the worker's input owner is released as its task ends.
  tasks_.clear();
  incoming_.clear();
  starting_.reset();
  video_.reset();
  audio_.reset();
  requests_.reset();
  outgoing_.reset();
  session_.close();
}

void Viewer::spawn(asio::awaitable<TaskResult> task) {
  std::erase_if(tasks_, [](const rt::Task<void>& t) { return t.is_finished(); });
  tasks_.push_back(rt::spawn_task(executor_, report(std::move(task), finished_tx_)));
}

std::optional<Error> Viewer::send(Control message) {
  if (!outgoing_) return std::nullopt;
  return outgoing_->send(std::move(message));
}

std::optional<Error> Viewer::handle(rtc::Event event) {
  if (auto* open = std::get_if<rtc::ChannelOpen>(&event)) {
    if (open->label == "control") return open_control(open->id);
    if (open->label == "ssh") open_ssh(open->id);
    return std::nullopt;
  }
  if (auto* data = std::get_if<rtc::ChannelData>(&event)) {
    if (auto it = incoming_.find(data->id); it != incoming_.end()) {
      if (!it->second.push(std::move(data->bytes))) {
        incoming_.erase(it);
        session_.close_channel(data->id);
      }
      return std::nullopt;
    }
    if (!outgoing_ || data->id != outgoing_->channel() || data->binary) return std::nullopt;
    return control_text(std::string(data->bytes.begin(), data->bytes.end()));
  }
  if (std::holds_alternative<rtc::MediaAdded>(event) ||
      std::holds_alternative<rtc::KeyframeRequest>(event) ||
      std::holds_alternative<rtc::EgressBitrate>(event)) {
    return media_event(event);
  }
  if (auto* closed = std::get_if<rtc::ChannelClosed>(&event)) {
    incoming_.erase(closed->id);
    if (!outgoing_ || closed->id != outgoing_->channel()) return std::nullopt;
    std::lock_guard lock(own_close_->mutex);
    if (!own_close_->closed) return Error("controller closed");
    // We closed it ourselves: a clean end, unless the worker ended with an error.
    if (own_close_->error) return own_close_->error;
    ended_ = true;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Error> Viewer::open_control(rtc::ChannelId channel) {
  if (outgoing_) return Error("duplicate control channel");
  outgoing_ = std::make_unique<Outgoing>(executor_, session_, channel);
  auto [tx, rx] = rt::channel<QueuedRequest>(kRequestQueue);
  requests_.emplace(std::move(tx));
  Worker worker{std::move(rx),      scopes_,   context_, session_, channel,
                std::move(*owner_), own_close_};
  owner_.reset();
  spawn(run_requests(std::move(worker)));
  if (auto clipboard = context_->bridge.last_clipboard()) {
    if (!allowed(scopes_, Scope::kControl)) return send(Control(std::move(*clipboard)));
  }
  return std::nullopt;
}

void Viewer::open_ssh(rtc::ChannelId channel) {
  if (allowed(scopes_, Scope::kShell) || !context_->ssh ||
      incoming_.size() >= kMaxIncomingStreams || incoming_.count(channel) > 0) {
    session_.close_channel(channel);
    return;
  }
  auto [incoming, received] = peer::channel::incoming();
  incoming_.emplace(channel, std::move(incoming));
  spawn(serve_ssh(context_->ssh, peer::ChannelStream(session_, channel, std::move(received))));
}

std::optional<Error> Viewer::control_text(std::string text) {
  auto parsed = json::from_text<Control>(text);
  if (!parsed.ok()) return unreadable(*outgoing_, text, parsed.error().text());
  auto* request = std::get_if<control::Request>(&parsed.value());
  if (!request) return std::nullopt;
  if (std::holds_alternative<action::Doctor>(request->action)) return doctor(request->id);
  if (auto* stream = std::get_if<action::Stream>(&request->action)) {
    auto outcome = this->stream(request->id, stream->video, stream->audio);
    return settle(request->id, std::move(outcome));
  }
  if (auto* update = std::get_if<Quality>(&request->action)) {
    auto outcome = quality(request->id, *update);
    return settle(request->id, std::move(outcome));
  }
  if (!requests_) return Error("the control channel is not open");
  QueuedRequest queued{request->id, std::move(request->action), std::nullopt};
  bool waits = std::holds_alternative<action::Ping>(queued.action) ||
               std::holds_alternative<action::Close>(queued.action);
  if (waits && starting_) queued.settled.emplace(starting_->settled->subscribe());
  if (requests_->try_send(std::move(queued)) != rt::SendResult::kSent) {
    return Error("the controller stopped waiting for input completion");
  }
  return std::nullopt;
}

std::optional<Error> Viewer::doctor(std::uint64_t id) {
  std::size_t allowance = kMaxDoctorRuns;
  if (doctors_->load() >= allowance) {
    auto built = answer(id, Error("too many pending operations"));
    return send(Control(std::move(built.first)));
  }
  doctors_->fetch_add(1);
  spawn(run_doctor(context_, scopes_, session_, outgoing_->channel(), id, doctors_));
  return std::nullopt;
}

}  // namespace vornalith::client::session
