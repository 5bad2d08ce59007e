// A minimal HTTP front on loopback for tests: it hands every request to `Cloud::api` and writes
// the answer back, so that a real client (curl) exercises the wire: header parsing, chunked and
// fixed-length bodies, keep-alive and HEAD framing. One thread, one connection at a time; an
// upgrade is answered 501, since signalling is not served here. Not the cloud program's front.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <memory>
#include <thread>

#include "cloud-core/cloud.hpp"

namespace vornalith::cloud::testing {

class LoopbackFront {
 public:
  static constexpr std::size_t kBodyLimit = 1 << 20;

  LoopbackFront(std::shared_ptr<Cloud> cloud, Sockets& sockets)
      : cloud_(std::move(cloud)), sockets_(sockets) {
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackFront() {
    stopping_ = true;
    boost::system::error_code ec;
    // Wake the accept with a connection of our own, then let the thread finish.
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port_}, ec);
    thread_.join();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) continue;
      boost::beast::flat_buffer buffer;
      for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        http::read(socket, buffer, parser, ec);
        if (ec == http::error::body_limit) {
          http::response<http::string_body> too_large{http::status::payload_too_large, 11};
          too_large.prepare_payload();
          http::write(socket, too_large, ec);
          break;
        }
        if (ec) break;
        auto& in = parser.get();
        Request request{
            std::string(in.method_string()), std::string(in.target()), {}, std::move(in.body())};
        for (const auto& field : in)
          request.headers.add(std::string(field.name_string()), std::string(field.value()));
        const bool head = in.method() == http::verb::head;
        const bool keep_alive = in.keep_alive();

        Outcome outcome = cloud_->api(sockets_, std::move(request));
        http::response<http::string_body> out;
        out.version(11);
        if (auto* r = std::get_if<Response>(&outcome)) {
          out.result(r->status);
          for (const Header& h : r->headers.fields())
            out.insert(h.name, h.value);
          out.body() = std::move(r->body);
        } else {
          out.result(http::status::not_implemented);
        }
        out.keep_alive(keep_alive);
        out.prepare_payload();
        if (head) {
          // HEAD: the framing headers a GET would get, without the body.
          http::response_serializer<http::string_body> sr(out);
          sr.split(true);
          http::write_header(socket, sr, ec);
        } else {
          http::write(socket, out, ec);
        }
        if (ec || !keep_alive) break;
      }
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  std::shared_ptr<Cloud> cloud_;
  Sockets& sockets_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vornalith::cloud::testing
