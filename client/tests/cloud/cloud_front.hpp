// The cloud core on a real SQLite file behind a small HTTP front on loopback, for the tests of
// `up` until the cloud program itself can be started: every connection is served on a thread of
// its own (the service's HTTP client keeps several connections open), each request handed to
// `Cloud::api` and its answer written back. Signalling is not served (501).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "cloud/tests/cloud_fixture.hpp"

namespace vornalith::client::testing {

class CloudFront {
 public:
  static constexpr std::size_t kBodyLimit = 1 << 20;

  CloudFront() {
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    acceptor_.bind(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~CloudFront() {
    stopping_ = true;
    // A connection wakes the accepting thread, which then sees the flag; the acceptor is closed
    // only once that thread has gone.
    boost::system::error_code ec;
    {
      boost::asio::ip::tcp::socket poke(io_);
      poke.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port_}, ec);
    }
    accept_thread_.join();
    acceptor_.close(ec);
    {
      std::lock_guard hold(lock_);
      for (auto& s : sockets_)
        s->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
    for (auto& t : threads_)
      t.join();
  }
  CloudFront(const CloudFront&) = delete;
  CloudFront& operator=(const CloudFront&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  cloud::testing::CloudFixture& cloud() { return fixture_; }

  // A pairing code for a desktop of the account "default" named `name`.
  std::string desktop_code(const std::string& name) {
    cloud::Grant grant;
    grant.account = "default";
    grant.kind = cloud::Kind::desktop;
    grant.name = name;
    auto code = fixture_.cloud->store().pairing(grant);
    if (!code) {
      ADD_FAILURE() << code.error().joined();
      return {};
    }
    return code.value().code;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec || stopping_) continue;
      std::lock_guard hold(lock_);
      sockets_.push_back(socket);
      threads_.emplace_back([this, socket] { serve(*socket); });
    }
  }

  void serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      auto& in = parser.get();
      cloud::Request request{
          std::string(in.method_string()), std::string(in.target()), {}, std::move(in.body())};
      for (const auto& field : in)
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
      const bool keep_alive = in.keep_alive();
      cloud::Outcome outcome = fixture_.cloud->api(fixture_.sockets, std::move(request));
      http::response<http::string_body> out;
      out.version(11);
      if (auto* r = std::get_if<cloud::Response>(&outcome)) {
        out.result(r->status);
        for (const cloud::Header& h : r->headers.fields())
          out.insert(h.name, h.value);
        out.body() = std::move(r->body);
      } else {
        out.result(http::status::not_implemented);
      }
      out.keep_alive(keep_alive);
      out.prepare_payload();
      http::write(socket, out, ec);
      if (ec || !keep_alive) break;
    }
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  cloud::testing::CloudFixture fixture_{"http://127.0.0.1:1"};
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex lock_;
  std::list<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::list<std::thread> threads_;
};

}  // namespace vornalith::client::testing
