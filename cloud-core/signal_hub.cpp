#include "cloud-core/signal_hub.hpp"

#include <algorithm>

namespace vornalith::cloud {

namespace {

using hub::Effects;

constexpr std::string_view kPreviewDisconnected = "preview disconnected";
constexpr std::string_view kRevoked = "session authorization was revoked or expired";

bool expired(const hub::Token& token, std::int64_t now) {
  return token.expires && *token.expires <= now;
}

bool has_scope(const hub::Token& token, Scope scope) {
  return std::find(token.scopes.begin(), token.scopes.end(), scope) != token.scopes.end();
}

Caller caller_of(const hub::Token& token, std::vector<Scope> scopes) {
  return Caller{token.id, token.name, std::move(scopes)};
}

void refuse(const std::string& to, std::string session, std::string_view reason, Effects& out) {
  out.push_back(hub::Send{to, close_signal(std::move(session), std::string(reason))});
}

}  // namespace

Signal close_signal(std::string session, std::string reason) {
  return signalling::Close{std::move(session), std::move(reason)};
}

// ---- connections

hub::Joined Hub::join(const std::string& id, hub::Token token) {
  hub::Joined result;
  if (token.kind == hub::Kind::kDesktop) {
    // One connection per desktop token: the newest replaces the older ones.
    std::vector<std::string> older;
    for (const auto& [cid, c] : connections_)
      if (c.token.id == token.id) older.push_back(cid);
    for (const auto& cid : older) {
      leave_into(cid, result.effects);
      result.effects.push_back(hub::Close{cid});
    }
  }
  std::size_t account = 0;
  std::size_t same_token = 0;
  for (const auto& [cid, c] : connections_) {
    if (c.token.account == token.account) ++account;
    if (c.token.id == token.id) ++same_token;
  }
  if (account >= kConnectionsPerAccount || same_token >= kConnectionsPerToken ||
      (limits_ && connections_.size() >= limits_->connections)) {
    result.effects.push_back(hub::Close{id});
    return result;
  }
  connections_.insert_or_assign(id, Connection{std::move(token), std::nullopt, std::nullopt, 0});
  push_save(id, result.effects);
  result.admitted = true;
  return result;
}

hub::Effects Hub::leave(const std::string& id) {
  Effects out;
  leave_into(id, out);
  return out;
}

void Hub::leave_into(const std::string& id, Effects& out) {
  connections_.erase(id);
  std::vector<std::string> ended;
  for (const auto& [sid, pair] : sessions_)
    if (pair.first == id || pair.second == id) ended.push_back(sid);
  for (const auto& sid : ended) {
    auto it = sessions_.find(sid);
    std::string peer = it->second.first == id ? it->second.second : it->second.first;
    sessions_.erase(it);
    if (previews_.erase(sid) > 0)
      out.push_back(hub::Send{peer, close_signal(sid, std::string(kPreviewDisconnected))});
    push_save(peer, out);
  }
}

void Hub::close_all(const std::vector<std::string>& ids, Effects& out) {
  for (const auto& id : ids) {
    for (const auto& [sid, pair] : sessions_) {
      if (pair.first != id && pair.second != id) continue;
      if (previews_.contains(sid)) continue;
      const std::string& peer = pair.first == id ? pair.second : pair.first;
      out.push_back(hub::Send{peer, close_signal(sid, std::string(kRevoked))});
    }
    leave_into(id, out);
    out.push_back(hub::Close{id});
  }
}

hub::Effects Hub::kick(std::string_view token_id) {
  std::vector<std::string> ids;
  for (const auto& [cid, c] : connections_)
    if (c.token.id == token_id) ids.push_back(cid);
  Effects out;
  close_all(ids, out);
  return out;
}

hub::Effects Hub::expire(std::int64_t now) {
  std::vector<std::string> ids;
  for (const auto& [cid, c] : connections_)
    if (expired(c.token, now)) ids.push_back(cid);
  Effects out;
  close_all(ids, out);
  return out;
}

std::optional<std::int64_t> Hub::next_expiry() const {
  std::optional<std::int64_t> earliest;
  for (const auto& [cid, c] : connections_)
    if (c.token.expires && (!earliest || *c.token.expires < *earliest)) earliest = c.token.expires;
  return earliest;
}

std::optional<hub::Save> Hub::save(const std::string& id) const {
  auto it = connections_.find(id);
  if (it == connections_.end()) return std::nullopt;
  hub::Save save{id, hub::Saved{it->second.token, {}, {}, it->second.desktop}};
  for (const auto& [sid, pair] : sessions_) {
    if (pair.first != id && pair.second != id) continue;
    save.saved.sessions.push_back({sid, pair.first == id ? pair.second : pair.first});
    if (previews_.contains(sid)) save.saved.previews.push_back(sid);
  }
  return save;
}

void Hub::push_save(const std::string& id, Effects& out) const {
  if (auto s = save(id)) out.emplace_back(std::move(*s));
}

std::size_t Hub::sessions_of(std::string_view id) const {
  std::size_t n = 0;
  for (const auto& [sid, pair] : sessions_)
    if (pair.first == id || pair.second == id) ++n;
  return n;
}

std::vector<Desktop> Hub::desktops(std::string_view account) const {
  std::vector<Desktop> list;
  for (const auto& [cid, c] : connections_)
    if (c.token.account == account && c.desktop) list.push_back(*c.desktop);
  std::stable_sort(list.begin(), list.end(),
                   [](const Desktop& a, const Desktop& b) { return a.name < b.name; });
  return list;
}

const std::string* Hub::find_desktop(std::string_view token_id, std::string_view account) const {
  for (const auto& [cid, c] : connections_)
    if (c.token.id == token_id && c.token.account == account && c.desktop) return &cid;
  return nullptr;
}

bool Hub::at_session_total() const {
  return limits_ && sessions_.size() >= limits_->sessions;
}

// ---- signals

hub::Effects Hub::handle(const std::string& id, Signal signal, std::int64_t now) {
  Effects out;
  handle_into(id, std::move(signal), now, out);
  return out;
}

void Hub::handle_into(const std::string& id, Signal signal, std::int64_t now, Effects& out) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& c = it->second;

  if (c.pending) {
    std::size_t size = json::to_string(signal).size();
    if (c.pending->size() < kMaxHeldSignals && c.pending_bytes + size <= kMaxHeldBytes) {
      c.pending->push_back(std::move(signal));
      c.pending_bytes += size;
      return;
    }
    // A sender that overruns its hold is dropped.
    leave_into(id, out);
    out.push_back(hub::Close{id});
    return;
  }

  std::visit(
      [&](auto&& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Desktop>) {
          on_announcement(id, c, std::move(s), out);
        } else if constexpr (std::is_same_v<T, signalling::Offer>) {
          on_offer(id, c, std::move(s), now, out);
        } else if constexpr (std::is_same_v<T, signalling::PreviewRequest>) {
          on_preview_request(id, c, std::move(s), now, out);
        } else if constexpr (std::is_same_v<T, signalling::Preview>) {
          on_preview(id, std::move(s), out);
        } else if constexpr (std::is_same_v<T, signalling::Answer> ||
                             std::is_same_v<T, signalling::Candidate> ||
                             std::is_same_v<T, signalling::Close>) {
          on_routed(id, Signal(std::move(s)), out);
        } else if constexpr (std::is_same_v<T, signalling::Ping>) {
          out.push_back(hub::Send{id, signalling::Pong{}});
        }
        // "ice_servers" and "pong" from a peer mean nothing to the hub.
      },
      std::move(signal));
}

void Hub::on_announcement(const std::string& id, Connection& c, Desktop desktop, Effects& out) {
  if (c.token.kind != hub::Kind::kDesktop) return;
  desktop.id = c.token.id;
  desktop.name = c.token.name;
  if (json::to_string(desktop).size() > kMaxAnnouncementBytes) return;
  c.desktop = std::move(desktop);
  push_save(id, out);
}

void Hub::on_offer(const std::string& id, Connection& c, signalling::Offer offer, std::int64_t now,
                   Effects& out) {
  if (c.token.kind != hub::Kind::kController) return;
  if (expired(c.token, now)) return refuse(id, std::move(offer.session), "token expired", out);
  if (offer.session.size() > kMaxSessionIdBytes) return;
  if (sessions_.contains(offer.session)) return;
  if (sessions_of(id) >= kSessionsPerConnection)
    return refuse(id, std::move(offer.session), "too many sessions on this connection", out);
  const std::string* desktop = find_desktop(offer.desktop, c.token.account);
  if (!desktop) return refuse(id, std::move(offer.session), "desktop not connected", out);
  if (sessions_of(*desktop) >= kSessionsPerConnection || at_session_total())
    return refuse(id, std::move(offer.session), "too many sessions on this desktop", out);

  const Connection& d = connections_.at(*desktop);
  c.pending.emplace();
  c.pending_bytes = 0;
  offer.from = caller_of(c.token, c.token.scopes);
  std::string session = offer.session;
  out.push_back(hub::Mint{d.token, id, *desktop, std::move(session), std::move(offer)});
}

void Hub::on_preview_request(const std::string& id, Connection& c,
                             signalling::PreviewRequest request, std::int64_t now, Effects& out) {
  if (c.token.kind != hub::Kind::kController) return;
  if (expired(c.token, now) || !has_scope(c.token, Scope::kView))
    return refuse(id, std::move(request.session), "view access required", out);
  if (request.key.size() > kMaxPreviewKeyBytes || request.session.size() > kMaxSessionIdBytes ||
      sessions_.contains(request.session))
    return refuse(id, std::move(request.session), "invalid preview request", out);
  if (sessions_of(id) >= kSessionsPerConnection)
    return refuse(id, std::move(request.session), "too many previews", out);
  const std::string* found = find_desktop(request.desktop, c.token.account);
  if (!found) return refuse(id, std::move(request.session), "desktop not connected", out);
  std::string desktop = *found;
  if (sessions_of(desktop) >= kSessionsPerConnection || at_session_total())
    return refuse(id, std::move(request.session), "too many viewers", out);

  sessions_.insert_or_assign(request.session, Pair{id, desktop});
  previews_.insert(request.session);
  request.from = caller_of(c.token, {Scope::kView});
  out.push_back(hub::Send{desktop, std::move(request)});
  push_save(id, out);
  push_save(desktop, out);
}

void Hub::on_preview(const std::string& id, signalling::Preview preview, Effects& out) {
  auto it = sessions_.find(preview.session);
  if (it == sessions_.end() || it->second.second != id) return;
  if (preview.key.size() > kMaxPreviewKeyBytes || preview.nonce.size() > kMaxPreviewNonceBytes ||
      preview.frame.size() > kMaxPreviewFrameBytes)
    return;
  out.push_back(hub::Send{it->second.first, std::move(preview)});
}

void Hub::on_routed(const std::string& id, Signal signal, Effects& out) {
  const std::string& session = std::visit(
      [](const auto& s) -> const std::string& {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, signalling::Answer> ||
                      std::is_same_v<T, signalling::Candidate> ||
                      std::is_same_v<T, signalling::Close>)
          return s.session;
        else {
          static const std::string none;
          return none;
        }
      },
      signal);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return;
  const Pair& pair = it->second;
  bool answer = std::holds_alternative<signalling::Answer>(signal);
  if (answer && pair.second != id) return;
  if (pair.first != id && pair.second != id) return;
  std::string peer = pair.first == id ? pair.second : pair.first;
  if (!std::holds_alternative<signalling::Close>(signal)) {
    out.push_back(hub::Send{std::move(peer), std::move(signal)});
    return;
  }
  std::string sid = session;
  sessions_.erase(it);
  previews_.erase(sid);
  out.push_back(hub::Send{peer, std::move(signal)});
  push_save(id, out);
  push_save(peer, out);
}

hub::Effects Hub::deliver(hub::Mint mint, std::vector<IceServer> servers, std::int64_t now) {
  Effects out;
  auto from = connections_.find(mint.from);
  if (from == connections_.end()) return out;
  std::deque<Signal> held = std::move(from->second.pending).value_or(std::deque<Signal>{});
  from->second.pending.reset();
  from->second.pending_bytes = 0;

  auto to = connections_.find(mint.to);
  bool taken = sessions_.contains(mint.session);
  if (to != connections_.end() && to->second.desktop && !taken &&
      sessions_of(mint.from) < kSessionsPerConnection &&
      sessions_of(mint.to) < kSessionsPerConnection) {
    sessions_.insert_or_assign(mint.session, Pair{mint.from, mint.to});
    out.push_back(hub::Send{mint.to, signalling::IceServers{std::move(servers)}});
    out.push_back(hub::Send{mint.to, std::move(mint.offer)});
    push_save(mint.from, out);
    push_save(mint.to, out);
  } else {
    refuse(mint.from, mint.session, taken ? "session already in use" : "desktop not connected",
           out);
  }
  for (auto& signal : held)
    handle_into(mint.from, std::move(signal), now, out);
  return out;
}

}  // namespace vornalith::cloud
