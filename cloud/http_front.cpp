#include "cloud/http_front.hpp"

#include <array>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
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

// The connections open at once, in total and by address, and the memory that large bodies hold.
struct Gate {
  explicit Gate(const ServeLimits& limits) : limits(limits) {}

  // Counts a new connection; false when a limit refuses it.
  bool admit(const asio::ip::address& address) {
    std::lock_guard lock(mutex);
    if (total >= limits.connections) return false;
    std::size_t& count = per_address[address];
    if (count >= limits.per_address) return false;
    ++count;
    ++total;
    return true;
  }
  // An upgraded connection no longer counts against its address.
  void upgraded(const asio::ip::address& address) {
    std::lock_guard lock(mutex);
    forget(address);
  }
  void left(const asio::ip::address& address, bool counted_by_address) {
    std::lock_guard lock(mutex);
    --total;
    if (counted_by_address) forget(address);
  }
  bool reserve(std::size_t bytes) {
    std::lock_guard lock(mutex);
    if (bytes > limits.body_budget - body_bytes) return false;
    body_bytes += bytes;
    return true;
  }
  void release(std::size_t bytes) {
    std::lock_guard lock(mutex);
    body_bytes -= bytes;
  }

  const ServeLimits limits;
  std::mutex mutex;
  std::size_t total = 0;
  std::size_t body_bytes = 0;
  std::unordered_map<asio::ip::address, std::size_t> per_address;

 private:
  void forget(const asio::ip::address& address) {
    auto it = per_address.find(address);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }
};

// One admitted connection's place at the gate, given back when its task ends.
class Admission {
 public:
  Admission(std::shared_ptr<Gate> gate, asio::ip::address address)
      : gate_(std::move(gate)), address_(address) {}
  Admission(Admission&& other) noexcept
      : gate_(std::move(other.gate_)), address_(other.address_), by_address_(other.by_address_) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  Admission& operator=(Admission&&) = delete;
  ~Admission() {
    if (gate_) gate_->left(address_, by_address_);
  }
  void upgraded() {
    if (!by_address_) return;
    by_address_ = false;
    gate_->upgraded(address_);
  }
  Gate& gate() { return *gate_; }

 private:
  std::shared_ptr<Gate> gate_;
  asio::ip::address address_;
  bool by_address_ = true;
};

// A share of the body budget, given back at the end of its request.
class BodyShare {
 public:
  BodyShare(Gate& gate, std::size_t bytes) : gate_(gate), bytes_(bytes) {}
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;
  ~BodyShare() { gate_.release(bytes_); }

 private:
  Gate& gate_;
  std::size_t bytes_;
};

// The answer to a request head that was begun but cannot go on: 400, 408, 413 or 431; none when
// the client left.
std::optional<http::status> head_refusal(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec == beast::error::timeout) return http::status::request_timeout;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec.category() != http::make_error_code(http::error::bad_method).category())
    return std::nullopt;
  return http::status::bad_request;
}

// A parsed head the front will not take: too many fields, or a body length it cannot be sure of.
std::optional<http::status> head_problem(const WireRequest& head,
                                         const http::request_parser<http::string_body>& parser) {
  if (static_cast<std::size_t>(std::distance(head.begin(), head.end())) > kMaxRequestHeaderFields)
    return http::status::request_header_fields_too_large;
  // RFC 9112 6.3: identical repeated lengths may be rejected; a server in front of another could
  // read them differently, so any repeat is refused.
  if (head.count(http::field::content_length) > 1 ||
      head[http::field::content_length].find(',') != std::string_view::npos)
    return http::status::bad_request;
  // RFC 9112 6.3: a request whose transfer coding does not end in chunked has no knowable length.
  if (head.count(http::field::transfer_encoding) > 0 && !parser.chunked())
    return http::status::bad_request;
  return std::nullopt;
}

// Answers with an empty body and ends the connection. Closing with the rest of the request
// unread would reset the connection under the answer before the client reads it: stop sending,
// then let the client finish for a moment.
asio::awaitable<void> refuse(beast::tcp_stream& stream, http::status status, unsigned version,
                             const ServeLimits& limits) {
  WireResponse refused{status, version};
  refused.keep_alive(false);
  refused.prepare_payload();
  boost::system::error_code ec;
  stream.expires_after(limits.write);
  co_await http::async_write(stream, refused, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kRefusedBodyLinger);
  std::array<char, 16384> scratch;
  for (;;) {
    co_await stream.async_read_some(asio::buffer(scratch),
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

// A time limit on the reads of a request that, once passed, cancels the socket's operations
// without closing it (as the stream's own expiry would), so that the answer can still go out.
class ReadDeadline {
 public:
  ReadDeadline(beast::tcp_stream& stream, std::chrono::steady_clock::duration limit)
      : timer_(stream.get_executor()), state_(std::make_shared<State>(State{&stream})) {
    stream.expires_never();
    timer_.expires_after(limit);
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
      if (ec || !state->stream) return;
      state->passed = true;
      boost::system::error_code ignored;
      state->stream->socket().cancel(ignored);
    });
  }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;
  ~ReadDeadline() {
    // A completion already queued finds the stream gone from the state.
    state_->stream = nullptr;
    timer_.cancel();
  }
  [[nodiscard]] bool passed() const { return state_->passed; }

 private:
  struct State {
    beast::tcp_stream* stream;
    bool passed = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Waits for the first bytes of the next request; false when none come before the stream's
// expiry.
asio::awaitable<bool> await_request(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  if (buffer.size() > 0) co_return true;
  boost::system::error_code ec;
  std::size_t got = co_await stream.async_read_some(buffer.prepare(kMaxRequestHeadBytes),
                                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  buffer.commit(got);
  co_return true;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Front> front,
                                       Admission admission) {
  const ServeLimits& limits = admission.gate().limits;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // A new connection has the head's time from its start; a kept-alive one waits idle for the
    // next request, whose head then has its own time.
    auto head_began = std::chrono::steady_clock::now();
    stream.expires_after(first ? limits.head : limits.idle);
    if (!co_await await_request(stream, buffer)) co_return;
    if (!first) head_began = std::chrono::steady_clock::now();
    first = false;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHeadBytes);
    parser.body_limit(kMaxRequestBodyBytes);
    parser.eager(true);
    boost::system::error_code ec;
    // Most requests arrive whole in one read: parsed from the buffer, they need no timer.
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec == http::error::need_more) ec = {};
    if (!ec && !parser.is_header_done()) {
      ReadDeadline deadline(stream, limits.head - (std::chrono::steady_clock::now() - head_began));
      co_await http::async_read_header(stream, buffer, parser,
                                       asio::redirect_error(asio::use_awaitable, ec));
      if (ec && deadline.passed()) ec = beast::error::timeout;
    }
    if (ec) {
      if (auto status = head_refusal(ec)) co_await refuse(stream, *status, 11, limits);
      co_return;
    }
    const WireRequest& head = parser.get();
    if (auto status = head_problem(head, parser)) {
      co_await refuse(stream, *status, head.version(), limits);
      co_return;
    }
    stream.expires_never();
    if (head.method() == http::verb::get || head.method() == http::verb::head) {
      Request static_request = from_wire(head);
      if (auto answer = co_await answer_static(*front, static_request)) {
        // A body that came with a GET is never read; the connection cannot go on after it.
        stream.expires_after(limits.write);
        if (!co_await write_response(stream, std::move(*answer), head, parser.is_done())) co_return;
        continue;
      }
    }
    // A body larger than a small one reserves its size (the limit, when not declared) first.
    std::size_t share = 0;
    if (!parser.is_done()) {
      auto declared = parser.content_length();
      share = declared ? static_cast<std::size_t>(*declared) : kMaxRequestBodyBytes;
      if (share <= kUnbudgetedBodyBytes) share = 0;
    }
    if (share > 0 && !admission.gate().reserve(share)) {
      co_await refuse(stream, http::status::service_unavailable, head.version(), limits);
      co_return;
    }
    BodyShare body_share(admission.gate(), share);
    if (!parser.is_done()) {
      ReadDeadline deadline(stream, limits.body);
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      // Too large, too slow or unreadable alike.
      co_await refuse(stream, http::status::payload_too_large, head.version(), limits);
      co_return;
    }
    stream.expires_never();
    WireRequest wire = parser.release();
    Request request = from_wire(wire);
    Outcome outcome = co_await dispatch(*front, std::move(request));
    if (auto* response = std::get_if<Response>(&outcome)) {
      stream.expires_after(limits.write);
      if (!co_await write_response(stream, std::move(*response), wire)) co_return;
      continue;
    }
    hub::Token token = hub_token(std::get<Upgrade>(outcome).token);
    if (auto refusal = upgrade_refusal(wire)) {
      stream.expires_after(limits.write);
      if (!co_await write_response(stream, std::move(*refusal), wire)) co_return;
      continue;
    }
    // A client may send its first frame right behind the upgrade request; those bytes are in our
    // buffer already, so the handshake is given the request again followed by them.
    std::ostringstream raw;
    raw << wire;
    std::string handshake = raw.str() + beast::buffers_to_string(buffer.data());
    stream.expires_after(limits.write);
    WebSocket ws(std::move(stream));
    ws.read_message_max(kMaxSignalMessageBytes);
    co_await ws.async_accept(asio::buffer(handshake),
                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the upgrade failed: nothing was registered
    // An authenticated signalling connection is limited by the hub, not by its address.
    admission.upgraded();
    co_await run_signal_socket(front->signal, std::move(ws), std::move(token));
    co_return;
  }
}

// A connection over a limit: told so in passing, then closed.
void turn_away(tcp::socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) socket.write_some(asio::buffer(kBusy), ec);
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

asio::awaitable<void> serve(tcp::acceptor listener, std::shared_ptr<Front> front,
                            ServeLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto gate = std::make_shared<Gate>(limits);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !listener.is_open()) co_return;
      // Out of file descriptors or memory for a moment: the connections already open go on, and
      // those in the backlog wait for one of them to end.
      std::fprintf(stderr, "http accept: %s\n", ec.message().c_str());
      co_await rt::sleep_for(kAcceptRetryPause);
      continue;
    }
    auto remote = socket.remote_endpoint(ec);
    if (ec) continue;  // already gone
    asio::ip::address address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (!gate->admit(address)) {
      turn_away(socket);
      continue;
    }
    asio::co_spawn(asio::make_strand(executor),
                   serve_connection(std::move(socket), front, Admission(gate, address)),
                   asio::detached);
  }
}

}  // namespace vornalith::cloud::server
