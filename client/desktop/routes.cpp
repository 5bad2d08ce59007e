#include "client/desktop/routes.hpp"

#include <cstdio>
#include <utility>

#include "client-log/client_log.hpp"
#include "client-log/diagnostics.hpp"
#include "client/session/serve.hpp"
#include "proto/json/utf8.hpp"
#include "rt/runtime.hpp"

namespace vornalith::client::desktop {

namespace asio = boost::asio;

namespace {

void print_err(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

asio::awaitable<void> route_task(Signals signals, Live ticket, session::Offer offer) {
  std::string id = offer.id;
  std::optional<Error> ended;
  try {
    ended = co_await session::serve(std::move(offer));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    ended = Error(e.what());
  } catch (const std::exception& e) {
    ended = Error(e.what()).context("the session failed");
  }
  std::string reason = "closed";
  if (ended) {
    reason = ended->joined();
    // The text may come from the viewer (its close reason): escaped before it is shown.
    std::string text = shown(reason);
    diagnostics::failure("net", "Session ended with an error.", Error(text));
    print_err("session: " + text + "\n");
  }
  (void)signals.send(signalling::Close{id, std::move(reason)});
  (void)ticket;  // released last, as the task's frame goes
}

}  // namespace

std::string shown(std::string_view text) {
  std::string valid = utf8::lossy(text);
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < valid.size()) {
    if (chars == kMaxShownText) {
      out += "…";
      break;
    }
    auto c = static_cast<unsigned char>(valid[i]);
    std::size_t n = c < 0x80 ? 1 : utf8::sequence(valid, i).length;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else if (c == 0xc2 && n == 2 && static_cast<unsigned char>(valid[i + 1]) < 0xa0) {
      // C1 controls (U+0080 to U+009F) move terminals' cursors too.
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned char>(valid[i + 1]));
      out += buffer;
    } else {
      out.append(valid, i, n);
    }
    i += n;
    ++chars;
  }
  return out;
}

void Routes::offer(const std::shared_ptr<Context>& context, std::string session, std::string sdp,
                   Caller caller, bool local, std::vector<IceServer> ice_servers,
                   const Signals& signals) {
  std::erase_if(routes_, [](const auto& entry) { return entry.second.sender.is_closed(); });
  if (auto found = routes_.find(session); found != routes_.end()) {
    client_log::warn("net", "Refused an offer for a session already in use.");
    found->second.conflicted = true;
    (void)signals.send(signalling::Close{session, "this session id is already in use"});
    return;
  }
  auto ticket = Live::take(context->live);
  if (auto* refusal = std::get_if<std::string>(&ticket)) {
    (void)signals.send(signalling::Close{session, *refusal});
    return;
  }
  auto [tx, rx] = rt::channel<Signal>(kRouteQueue);
  auto [dropped_tx, dropped_rx] = rt::watch<std::optional<std::string>>(std::nullopt);
  routes_.emplace(session, Route{std::move(tx), std::move(dropped_tx), false});
  print_err(shown(caller.name) + " connected\n");
  session::Offer offer{context,
                       signals,
                       std::move(rx),
                       std::move(dropped_rx),
                       std::move(caller),
                       session,
                       std::move(ice_servers),
                       std::move(sdp),
                       local};
  rt::spawn(executor_, route_task(signals, std::get<Live>(std::move(ticket)), std::move(offer)),
            rt::report_task_failure);
}

void Routes::forward(const Signal& signal) {
  const std::string* session = nullptr;
  bool close = false;
  if (auto* candidate = std::get_if<signalling::Candidate>(&signal)) {
    session = &candidate->session;
  } else if (auto* closing = std::get_if<signalling::Close>(&signal)) {
    session = &closing->session;
    close = true;
  } else {
    return;
  }
  auto found = routes_.find(*session);
  if (found == routes_.end() || found->second.conflicted) return;
  if (found->second.sender.try_send(signal) == rt::SendResult::kSent) return;
  if (close) {
    // The session's queue is full or gone: it still ends, through the route's own line to it.
    found->second.dropped_close.send(std::get<signalling::Close>(signal).reason);
    routes_.erase(found);
  }
}

}  // namespace vornalith::client::desktop
