#include "cloud/http_front.hpp"

#include <array>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "proto/json/codec.hpp"

namespace vornalith::cloud::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using WireRequest = http::request<http::string_body>;
using WireResponse = http::response<http::string_body>;

namespace {

struct Download {
  std::string_view path;
  std::string_view asset;
};
constexpr Download kDownloads[] = {
    {"/download/windows", "vornalith-x86_64-pc-windows-msvc-setup.exe"},
    {"/download/macos", "vornalith-aarch64-apple-darwin.dmg"},
};

struct SignInRoute {
  std::string_view method;
  std::string_view path;
};
constexpr SignInRoute kSignInRoutes[] = {
    {"POST", "/api/device"},
    {"POST", "/api/device/token"},
    {"GET", "/login"},
    {"GET", "/callback"},
};

Request from_wire(const WireRequest& wire) {
  Request request;
  request.method = std::string(wire.method_string());
  request.target = std::string(wire.target());
  for (const auto& field : wire)
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  request.body = wire.body();
  return request;
}

WireResponse to_wire(Response response, unsigned version) {
  WireResponse wire{static_cast<http::status>(response.status), version};
  for (const auto& h : response.headers.fields())
    wire.insert(h.name, h.value);
  wire.body() = std::move(response.body);
  wire.prepare_payload();
  return wire;
}

// The catalog's body, fetched at most once a minute while it keeps answering.
asio::awaitable<std::optional<std::string>> catalog(Front& front) {
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(front.catalog_mutex);
    if (front.catalog && now - front.catalog->first < kCatalogCacheLife)
      co_return front.catalog->second;
  }
  if (!front.http) co_return std::nullopt;
  OutboundRequest request;
  request.url = front.release_host + std::string(kCatalogPath);
  HttpResult result = co_await front.http->send(std::move(request));
  auto* answer = std::get_if<OutboundResponse>(&result);
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  std::lock_guard lock(front.catalog_mutex);
  front.catalog.emplace(now, answer->body);
  co_return answer->body;
}

asio::awaitable<std::optional<std::string>> download_location(Front& front,
                                                              std::string_view asset) {
  auto body = co_await catalog(front);
  if (!body) co_return std::nullopt;
  auto value = json::parse(*body);
  if (!value.ok() || value.value().kind() != json::Value::Kind::object) co_return std::nullopt;
  const json::Value* assets = value.value().find("assets");
  if (!assets || assets->kind() != json::Value::Kind::array) co_return std::nullopt;
  for (const json::Value& element : assets->array()) {
    if (element.kind() != json::Value::Kind::object) continue;
    const json::Value* name = element.find("name");
    if (!name || name->kind() != json::Value::Kind::string || name->string() != asset) continue;
    const json::Value* url = element.find("url");
    if (!url || url->kind() != json::Value::Kind::string) co_return std::nullopt;
    std::string prefix = front.release_host + std::string(kReleasesPath);
    if (!url->string().starts_with(prefix)) co_return std::nullopt;
    co_return url->string();
  }
  co_return std::nullopt;
}

bool header_has_token(std::string_view value, std::string_view token) {
  // A comma-separated list of tokens, compared without regard to case.
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
      item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
      item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The refusal of the first check an upgrade request fails, or none for a valid one.
std::optional<Response> upgrade_refusal(const WireRequest& request) {
  if (request.method() != http::verb::get)
    return text_response(405, "Request method must be `GET`");
  if (!header_has_token(request[http::field::connection], "upgrade"))
    return text_response(400, "Connection header did not include 'upgrade'");
  if (!beast::iequals(request[http::field::upgrade], "websocket"))
    return text_response(400, "`Upgrade` header did not include 'websocket'");
  if (request.find(http::field::sec_websocket_key) == request.end())
    return text_response(400, "`Sec-WebSocket-Key` header missing");
  if (request[http::field::sec_websocket_version] != "13")
    return text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
  return std::nullopt;
}

// Writes the response; false when the connection is to end.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response response,
                                     const WireRequest& request, bool keep_alive = true) {
  WireResponse wire = to_wire(std::move(response), request.version());
  wire.keep_alive(keep_alive && request.keep_alive());
  bool keep = wire.keep_alive();
  boost::system::error_code ec;
  if (request.method() == http::verb::head) {
    // The status and headers of the GET answer, Content-Length included, and no body.
    http::response<http::empty_body> bare{http::response_header<>(wire.base())};
    co_await http::async_write(stream, bare, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await http::async_write(stream, wire, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !ec && keep;
}

hub::Token hub_token(const Token& token) {
  return hub::Token{token.id,
                    token.account,
                    token.kind == Kind::desktop ? hub::Kind::kDesktop : hub::Kind::kController,
                    token.name,
                    token.scopes,
                    token.created,
                    token.expires};
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Front> front) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBodyBytes);
    boost::system::error_code ec;
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    // A declared length over the limit fails with the header already.
    bool too_large = ec == http::error::body_limit;
    if (ec && !too_large) co_return;
    const WireRequest& head = parser.get();
    if (!too_large && (head.method() == http::verb::get || head.method() == http::verb::head)) {
      Request static_request = from_wire(head);
      if (auto answer = co_await answer_static(*front, static_request)) {
        // A body that came with a GET is never read; the connection cannot go on after it.
        if (!co_await write_response(stream, std::move(*answer), head, parser.is_done())) co_return;
        continue;
      }
    }
    if (!too_large)
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (too_large || ec) {
      WireResponse refused{http::status::payload_too_large, head.version()};
      refused.keep_alive(false);
      refused.prepare_payload();
      co_await http::async_write(stream, refused, asio::redirect_error(asio::use_awaitable, ec));
      // Closing with the rest of the body unread would reset the connection under the answer
      // before the client reads it: stop sending, then let the client finish for a moment.
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream.expires_after(kRefusedBodyLinger);
      std::array<char, 16384> scratch;
      for (;;) {
        co_await stream.async_read_some(asio::buffer(scratch),
                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      co_return;
    }
    WireRequest wire = parser.release();
    Request request = from_wire(wire);
    Outcome outcome = co_await dispatch(*front, std::move(request));
    if (auto* response = std::get_if<Response>(&outcome)) {
      if (!co_await write_response(stream, std::move(*response), wire)) co_return;
      continue;
    }
    hub::Token token = hub_token(std::get<Upgrade>(outcome).token);
    if (auto refusal = upgrade_refusal(wire)) {
      if (!co_await write_response(stream, std::move(*refusal), wire)) co_return;
      continue;
    }
    // A client may send its first frame right behind the upgrade request; those bytes are in our
    // buffer already, so the handshake is given the request again followed by them.
    std::ostringstream raw;
    raw << wire;
    std::string handshake = raw.str() + beast::buffers_to_string(buffer.data());
    WebSocket ws(std::move(stream));
    ws.read_message_max(kMaxSignalMessageBytes);
    co_await ws.async_accept(asio::buffer(handshake),
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the upgrade failed: nothing was registered
    co_await run_signal_socket(front->signal, std::move(ws), std::move(token));
    co_return;
  }
}

}  // namespace

Response text_response(std::uint16_t status, std::string_view message) {
  Response response;
  response.status = status;
  response.headers.add("content-type", "text/plain; charset=utf-8");
  response.body = std::string(message);
  return response;
}

Response redirect(std::string_view url) {
  Response response;
  response.status = 303;
  response.headers.add("location", std::string(url));
  return response;
}

asio::awaitable<std::optional<Response>> answer_static(Front& front, const Request& request) {
  std::string_view path = request.path();
  bool hosted = front.public_url == front.hosted_url;
  std::optional<Response> answer;
  if (front.asset) answer = front.asset(path, hosted);
  if (!answer && front.installer) answer = front.installer(path, front.public_url);
  if (!answer && front.legal) answer = front.legal(path);
  if (answer) co_return answer;
  for (const Download& d : kDownloads) {
    if (path != d.path) continue;
    if (!hosted) co_return text_response(404, "not found");
    if (auto url = co_await download_location(front, d.asset)) co_return redirect(*url);
    co_return text_response(503, kDownloadUnavailable);
  }
  co_return std::nullopt;
}

asio::awaitable<Outcome> dispatch(Front& front, Request request) {
  std::string_view path = request.path();
  for (const SignInRoute& route : kSignInRoutes)
    if (request.method == route.method && path == route.path)
      co_return co_await front.sign_in(std::move(request));
  if (request.method == "HEAD") {
    Request get{"GET", request.target, request.headers, {}};
    Outcome outcome = front.api(std::move(get));
    if (std::holds_alternative<Upgrade>(outcome)) co_return text_response(400, "signal over GET");
    co_return outcome;
  }
  co_return front.api(std::move(request));
}

asio::awaitable<void> serve(tcp::acceptor listener, std::shared_ptr<Front> front) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
    asio::co_spawn(asio::make_strand(executor), serve_connection(std::move(socket), front),
                   asio::detached);
  }
}

}  // namespace vornalith::cloud::server
