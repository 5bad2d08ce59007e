#include "cloud/http_front.hpp"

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
#include "rt/timer.hpp"

namespace vornalith::cloud::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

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
  http::verb method;
  std::string_view path;
};
constexpr SignInRoute kSignInRoutes[] = {
    {http::verb::post, "/api/device"},
    {http::verb::post, "/api/device/token"},
    {http::verb::get, "/login"},
    {http::verb::get, "/callback"},
};

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// The catalog's body, fetched at most once a minute while it keeps answering.
Result<std::string> catalog(Front& front) {
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(front.catalog_mutex);
    if (front.catalog && now - front.catalog->first < kCatalogCacheLife)
      return front.catalog->second;
  }
  if (!front.fetch) return Error("no outbound HTTP client");
  auto body = front.fetch(front.release_host + std::string(kCatalogPath));
  if (!body) return body;
  std::lock_guard lock(front.catalog_mutex);
  front.catalog.emplace(now, body.value());
  return body;
}

std::optional<std::string> download_location(Front& front, std::string_view asset) {
  auto body = catalog(front);
  if (!body) return std::nullopt;
  auto value = json::parse(body.value());
  if (!value.ok()) return std::nullopt;
  const json::Value* assets = value.value().find("assets");
  if (!assets || assets->kind() != json::Value::Kind::array) return std::nullopt;
  for (const json::Value& element : assets->array()) {
    const json::Value* name = element.find("name");
    if (!name || name->kind() != json::Value::Kind::string || name->string() != asset) continue;
    const json::Value* url = element.find("url");
    if (!url || url->kind() != json::Value::Kind::string) return std::nullopt;
    std::string prefix = front.release_host + std::string(kReleasesPath);
    if (!url->string().starts_with(prefix)) return std::nullopt;
    return url->string();
  }
  return std::nullopt;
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
std::optional<Response> upgrade_refusal(const Request& request) {
  unsigned v = request.version();
  if (request.method() != http::verb::get)
    return text_response(405, "Request method must be `GET`", v);
  if (!header_has_token(request[http::field::connection], "upgrade"))
    return text_response(400, "Connection header did not include 'upgrade'", v);
  if (!beast::iequals(request[http::field::upgrade], "websocket"))
    return text_response(400, "`Upgrade` header did not include 'websocket'", v);
  if (request.find(http::field::sec_websocket_key) == request.end())
    return text_response(400, "`Sec-WebSocket-Key` header missing", v);
  if (request[http::field::sec_websocket_version] != "13")
    return text_response(400, "`Sec-WebSocket-Version` header did not include '13'", v);
  return std::nullopt;
}

template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, Response response, bool head) {
  boost::system::error_code ec;
  bool keep = response.keep_alive();
  if (head) {
    http::response<http::empty_body> bare{http::response_header<>(response.base())};
    co_await http::async_write(stream, bare, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !ec && keep;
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
    if (ec) co_return;
    const auto& head = parser.get();
    bool is_head = head.method() == http::verb::head;
    if (head.method() == http::verb::get || is_head) {
      if (auto answer = answer_static(*front, head)) {
        answer->keep_alive(head.keep_alive());
        if (!co_await write_response(stream, std::move(*answer), is_head)) co_return;
        if (!parser.is_done()) co_return;  // a body nobody read
        continue;
      }
    }
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      Response refused{http::status::payload_too_large, head.version()};
      refused.keep_alive(false);
      refused.prepare_payload();
      co_await write_response(stream, std::move(refused), false);
      co_return;
    }
    Request request = parser.release();
    ApiOutcome outcome = dispatch(*front, request);
    if (auto* response = std::get_if<Response>(&outcome)) {
      response->keep_alive(request.keep_alive());
      if (!co_await write_response(stream, std::move(*response), is_head)) co_return;
      continue;
    }
    hub::Token token = std::move(std::get<Upgrade>(outcome).token);
    if (auto refusal = upgrade_refusal(request)) {
      refusal->keep_alive(request.keep_alive());
      if (!co_await write_response(stream, std::move(*refusal), false)) co_return;
      continue;
    }
    // A client may send its first frame right behind the upgrade request; those bytes are in our
    // buffer already, so the handshake is given the request again followed by them.
    std::ostringstream raw;
    raw << request;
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

Response text_response(unsigned status, std::string_view message, unsigned version) {
  Response response{static_cast<http::status>(status), version};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(message);
  response.prepare_payload();
  return response;
}

Response redirect(std::string_view url, unsigned version) {
  Response response{http::status::see_other, version};
  response.set(http::field::location, url);
  response.prepare_payload();
  return response;
}

std::optional<Response> answer_static(Front& front, const Request& request) {
  std::string_view path = path_of(request.target());
  bool hosted = front.public_url == front.hosted_url;
  std::optional<Response> answer;
  if (front.asset) answer = front.asset(path, hosted);
  if (!answer && front.installer) answer = front.installer(path, front.public_url);
  if (!answer && front.legal) answer = front.legal(path);
  if (answer) return answer;
  for (const Download& d : kDownloads) {
    if (path != d.path) continue;
    if (!hosted) return text_response(404, "not found", request.version());
    if (auto url = download_location(front, d.asset)) return redirect(*url, request.version());
    return text_response(503, kDownloadUnavailable, request.version());
  }
  return std::nullopt;
}

ApiOutcome dispatch(Front& front, const Request& request) {
  std::string_view path = path_of(request.target());
  for (const SignInRoute& route : kSignInRoutes)
    if (request.method() == route.method && path == route.path) return front.sign_in(request);
  if (request.method() == http::verb::head) {
    Request get{http::verb::get, request.target(), request.version()};
    for (const auto& field : request)
      get.insert(field.name_string(), field.value());
    ApiOutcome outcome = front.api(get);
    if (std::holds_alternative<Upgrade>(outcome))
      return text_response(400, "signal over GET", request.version());
    return outcome;
  }
  return front.api(request);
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
