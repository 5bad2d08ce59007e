#include "peer/cloud_sign_in.hpp"

#include <optional>
#include <utility>

#include "rt/timer.hpp"

namespace vornalith::peer::cloud {

namespace asio = boost::asio;

namespace {

Request post(std::string_view base_url, std::string_view path, std::string body) {
  Request request;
  request.method = "POST";
  request.url = url(base_url, path);
  if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

bool is_true(const json::Value& value, std::string_view key) {
  const json::Value* v = value.find(key);
  return v != nullptr && v->kind() == json::Value::Kind::boolean && v->boolean();
}

template <class T>
Result<T> read_as(const json::Value& value) {
  auto read = json::from_value<T>(value);
  if (!read.ok()) return Error(read.error().text());
  return std::move(read).value();
}

}  // namespace

asio::awaitable<Result<Minted>> pair(std::string base_url, std::string code,
                                     const HttpClient& client) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("code");
  w.string(code);
  w.end_object();
  auto answer = co_await client.send(post(base_url, "/api/redeem", std::move(body)));
  if (!answer.ok()) co_return answer.error();
  auto value = check(std::move(answer).value());
  if (!value.ok()) co_return value.error();
  co_return read_as<Minted>(value.value());
}

asio::awaitable<Result<Minted>> login_with(std::string base_url, std::string kind, std::string name,
                                           Handoff handoff, const HttpClient& client) {
  using Clock = std::chrono::steady_clock;
  auto started = co_await client.send(post(base_url, "/api/device", {}));
  if (!started.ok()) co_return started.error();
  auto started_value = check(std::move(started).value());
  if (!started_value.ok()) co_return started_value.error();
  auto authorization = read_as<DeviceAuthorization>(started_value.value());
  if (!authorization.ok()) co_return authorization.error();
  const DeviceAuthorization& device = authorization.value();
  handoff(device.verification_uri_complete.value_or(device.verification_uri), device.user_code);

  // Seconds beyond any real expiry are clamped rather than overflowing the clock.
  constexpr std::uint64_t kLongest = 10ull * 365 * 24 * 3600;
  auto deadline = Clock::now() + std::chrono::seconds(std::min(device.expires_in, kLongest));
  std::chrono::seconds interval = kDefaultPollInterval;
  if (device.interval) {
    interval =
        std::max(kLeastPollInterval, std::chrono::seconds(std::min(*device.interval, kLongest)));
  }
  std::optional<Error> remembered;

  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("device_code");
  w.string(device.device_code);
  w.key("kind");
  w.string(kind);
  w.key("name");
  w.string(name);
  w.end_object();

  for (;;) {
    if (Clock::now() + interval >= deadline) {
      if (remembered) co_return std::move(*remembered);
      co_return Error("sign-in expired; try again");
    }
    co_await rt::sleep_for(interval);
    auto answer = co_await client.send(post(base_url, "/api/device/token", body));
    if (!answer.ok()) {
      remembered = answer.error().context("reach " + base_url);
      continue;
    }
    remembered.reset();
    auto value = check(std::move(answer).value());
    if (!value.ok()) co_return value.error();
    if (is_true(value.value(), "slow_down")) interval += kSlowDownStep;
    if (is_true(value.value(), "pending")) continue;
    co_return read_as<Minted>(value.value());
  }
}

}  // namespace vornalith::peer::cloud
