// The cloud's HTTP front and signalling sockets on loopback, with a stand-in API that knows a few
// bearer tokens, so that tests can drive "/signal" with real WebSocket clients.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "cloud/http_front.hpp"
#include "cloud/tests/relay_support.hpp"
#include "rt/runtime.hpp"

namespace vornalith::cloud::testing {

class SignalFront {
 public:
  SignalFront() : runtime_(kRelayThreads) {}
  ~SignalFront() {
    runtime_.stop();
    runtime_.join();
  }

  // Starts the front; the relay gives the ICE servers.
  void start(turn::Turn& relay) {
    relay_ = &relay;
    front_ = std::make_shared<server::Front>();
    front_->public_url = "http://127.0.0.1/";
    front_->sign_in = [](Request) -> boost::asio::awaitable<Response> {
      co_return server::text_response(404, "no sign-in here");
    };
    front_->api = [this](Request r) -> Outcome {
      const std::string* auth = r.headers.find("authorization");
      std::lock_guard lock(mutex_);
      auto known =
          auth && auth->starts_with("Bearer ") ? tokens_.find(auth->substr(7)) : tokens_.end();
      if (known == tokens_.end()) return server::text_response(401, "not signed in");
      if (r.target == "/signal") return Upgrade{known->second};
      return server::text_response(404, "not found");
    };
    SignalCore& core = front_->signal;
    core.hub = &hub_;
    core.sockets = &sockets_;
    core.ice_servers = [this](const hub::Token& t) {
      return ice_servers(*relay_, CredentialHolder{t.id, "00000000000000aa", t.expires},
                         turn::unix_now());
    };
    core.alive = [this](const std::string& id) -> Result<bool> {
      std::lock_guard lock(mutex_);
      if (broken_.contains(id)) return Error("database is locked");
      return !deleted_.contains(id);
    };
    core.revoke = [this](const std::string& id) {
      std::lock_guard lock(mutex_);
      revoked_.insert(id);
    };
    core.now = [] { return turn::unix_now(); };
    core.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    boost::asio::ip::tcp::acceptor listener(
        runtime_.executor(),
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port_ = listener.local_endpoint().port();
    rt::spawn(runtime_.executor(), server::serve(std::move(listener), front_));
  }

  // A bearer token that the stand-in API accepts.
  void add_token(const std::string& bearer, Token token) {
    std::lock_guard lock(mutex_);
    tokens_[bearer] = std::move(token);
  }
  // The store no longer holds it, though the API still lets it in.
  void delete_token(const std::string& id) {
    std::lock_guard lock(mutex_);
    deleted_.insert(id);
  }
  // The store fails when asked about it.
  void break_store_for(const std::string& id) {
    std::lock_guard lock(mutex_);
    broken_.insert(id);
  }
  bool revoked(const std::string& id) {
    std::lock_guard lock(mutex_);
    return revoked_.contains(id);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  HubHost& hub() { return hub_; }
  SocketTable& sockets() { return sockets_; }
  // The hub's connection id of the connection opened with that token id, or "".
  std::string connection_of(const std::string& token_id) {
    return hub_.with([&](Hub& h) {
      for (const auto& [id, c] : h.connections())
        if (c.token.id == token_id) return id;
      return std::string();
    });
  }
  std::size_t connections() {
    return hub_.with([](Hub& h) { return h.connections().size(); });
  }

 private:
  rt::Runtime runtime_;
  turn::Turn* relay_ = nullptr;
  std::shared_ptr<server::Front> front_;
  HubHost hub_{Hub::Limits{}};
  SocketTable sockets_;
  std::mutex mutex_;
  std::map<std::string, Token> tokens_;
  std::set<std::string> deleted_;
  std::set<std::string> broken_;
  std::set<std::string> revoked_;
  std::uint16_t port_ = 0;
};

inline Token make_token(std::string id, Kind kind, std::string account = "acme") {
  return Token{id, std::move(account), kind, "name-" + id, {Scope::kView, Scope::kControl},
               0,  std::nullopt};
}

}  // namespace vornalith::cloud::testing
