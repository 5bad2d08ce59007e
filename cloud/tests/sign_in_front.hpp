// Test helper: a cloud core served over HTTP/1.1 on 127.0.0.1, with the sign-in routes handed to
// `Cloud::sign_in_answer` and every other request to `Cloud::api`, as the cloud's front does.
// The core runs over a real SQLite file and the real outbound HTTP adapter; it has no signalling
// connections or relay allocations (the table, hub and relay are empty).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "cloud-core/cloud.hpp"
#include "cloud-core/oidc.hpp"
#include "cloud/sqlite.hpp"
#include "rt/runtime.hpp"

namespace vornalith::cloud::testing {

class NoSockets final : public Sockets {
 public:
  bool send(std::string_view, const Signal&) override { return true; }
  void close(std::string_view) override {}
};

class NoHub final : public HubAccess {
 public:
  std::vector<Desktop> desktops(std::string_view) override { return {}; }
  void kick(Sockets&, std::string_view) override {}
};

class NoRelay final : public Relay {
 public:
  void revoke(std::string_view) override {}
};

class SignInFront {
 public:
  SignInFront() : runtime_(2), acceptor_(runtime_.context()) {
    namespace ip = boost::asio::ip;
    ip::tcp::endpoint endpoint(ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    dir_ = ::testing::TempDir() + "sign_in_front_" + std::to_string(getpid()) + "_" +
           std::to_string(port_);
    std::filesystem::create_directories(dir_);
  }
  ~SignInFront() {
    runtime_.stop();
    runtime_.join();
    std::filesystem::remove_all(dir_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A folder of this front's own, removed with it.
  const std::string& dir() const { return dir_; }

  // Builds the core with this provider (none: a cloud without sign-in) and starts serving.
  void start(std::shared_ptr<Oidc> oidc) {
    auto sql = Sqlite::open(dir_ + "/cloud.db");
    if (!sql) throw std::runtime_error("sqlite: " + sql.error().joined());
    sql_ = *sql;
    auto url = PublicUrl::parse(this->url());
    if (!url.ok()) throw std::runtime_error("public url");
    Cloud::Parts parts{url.value(),
                       sql_,
                       std::move(oidc),
                       std::make_shared<NoRelay>(),
                       std::make_shared<NoHub>(),
                       [] { return static_cast<int64_t>(time(nullptr)); },
                       [](std::string_view) {}};
    auto cloud = Cloud::create(std::move(parts));
    if (!cloud) throw std::runtime_error("cloud: " + cloud.error().joined());
    cloud_ = *cloud;
    boost::asio::co_spawn(runtime_.executor(), accept(), boost::asio::detached);
  }

  Cloud& cloud() { return *cloud_; }
  // Number of rows in the token table.
  int64_t tokens() {
    auto rows = sql_->query("SELECT count(*) FROM tokens", {});
    if (!rows) throw std::runtime_error("count tokens");
    const int64_t* count = rows->at(0).at(0).integer();
    if (!count) throw std::runtime_error("count tokens");
    return *count;
  }

 private:
  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(runtime_.executor(), serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      co_await http::async_read(socket, buffer, request,
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      Request core{
          std::string(request.method_string()), std::string(request.target()), {}, request.body()};
      for (const auto& field : request) {
        core.headers.add(std::string(field.name_string()), std::string(field.value()));
      }
      std::string_view path = core.path();
      bool sign_in =
          (core.method == "GET" && (path == "/login" || path == "/callback")) ||
          (core.method == "POST" && (path == "/api/device" || path == "/api/device/token"));
      Response answer;
      if (sign_in) {
        answer = co_await cloud_->sign_in_answer(sockets_, std::move(core));
      } else {
        Outcome outcome = cloud_->api(sockets_, std::move(core));
        if (auto* response = std::get_if<Response>(&outcome)) {
          answer = std::move(*response);
        } else {
          answer = api::Error(400, "no signalling here").response();
        }
      }
      http::response<http::string_body> reply{static_cast<http::status>(answer.status),
                                              request.version()};
      for (const auto& header : answer.headers.fields()) {
        reply.insert(header.name, header.value);
      }
      reply.body() = std::move(answer.body);
      reply.keep_alive(request.keep_alive());
      reply.prepare_payload();
      co_await http::async_write(socket, reply,
                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec || !request.keep_alive()) co_return;
    }
  }

  rt::Runtime runtime_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::string dir_;
  std::shared_ptr<Sqlite> sql_;
  std::shared_ptr<Cloud> cloud_;
  NoSockets sockets_;
};

}  // namespace vornalith::cloud::testing
