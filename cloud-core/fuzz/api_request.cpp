// Fuzzes the API's dispatcher with whole requests: the first line is "METHOD TARGET", then
// "Name: value" header lines, an empty line and the body. The store behind it answers every
// token lookup with one admin token and every other statement with nothing, so routes run past
// authentication. Whatever arrives, the answer must be a well-formed response: a known status,
// and an error answer with a Content-Type and a message.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "cloud-core/cloud.hpp"

namespace {

using namespace vornalith;
using namespace vornalith::cloud;

// Answers token reads with one valid admin token; everything else reads no rows.
class ScriptedSql final : public Sql {
 public:
  using Sql::query;
  Expected<Rows> query(std::string_view statement, std::span<const Value>) override {
    if (statement.starts_with("select id, account, kind, name, scopes, created, expires")) {
      return Rows{{Value("0123456789abcdef"), Value("acc"), Value("controller"), Value("fuzz"),
                   Value(R"(["view","control","shell","admin"])"), Value(std::int64_t{1}),
                   Value(Value::Null{})}};
    }
    if (statement.starts_with("select count(*)")) return Rows{{Value(std::int64_t{0})}};
    if (statement.starts_with("delete from tokens where account = ? and id = ? returning")) {
      return Rows{{Value("0123456789abcdef")}};
    }
    return Rows{};
  }
  Status batch(std::string_view) override { return Done{}; }
  Status atomically(const std::function<Status(Sql&)>& work) override { return work(*this); }
};

struct Quiet final : HubAccess, Relay, Sockets {
  std::vector<Desktop> desktops(std::string_view) override { return {}; }
  void kick(Sockets&, std::string_view) override {}
  void revoke(std::string_view) override {}
  bool send(std::string_view, const Signal&) override { return true; }
  void close(std::string_view) override {}
};

Request parse(std::string_view in) {
  Request r;
  auto line = [&in]() {
    const auto nl = in.find('\n');
    std::string_view l = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  std::string_view first = line();
  const auto space = first.find(' ');
  r.method = std::string(first.substr(0, space));
  if (space != std::string_view::npos) r.target = std::string(first.substr(space + 1));
  while (!in.empty()) {
    std::string_view h = line();
    if (h.empty()) break;
    const auto colon = h.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.remove_prefix(1);
    r.headers.add(std::string(h.substr(0, colon)), std::string(value));
  }
  r.body = std::string(in);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto quiet = std::make_shared<Quiet>();
  static const std::shared_ptr<Cloud> cloud = [] {
    auto url = PublicUrl::parse("https://cloud.test");
    return Cloud::create(Cloud::Parts{url.value(), std::make_shared<ScriptedSql>(), nullptr, quiet,
                                      quiet, [] { return std::int64_t{100}; },
                                      [](std::string_view) {}})
        .value();
  }();
  static const std::set<std::uint16_t> kStatuses = {101, 200, 204, 400, 401, 403,
                                                    404, 409, 415, 429, 500};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Request request = parse(text);
  (void)PublicUrl::parse(request.target);
  Outcome outcome = cloud->api(*quiet, std::move(request));
  const auto* response = std::get_if<Response>(&outcome);
  if (!response) return 0;  // an authenticated GET /signal
  if (!kStatuses.contains(response->status)) std::abort();
  if (response->status >= 400 && response->body.empty() && !text.starts_with("HEAD")) std::abort();
  if (response->status >= 400 && !response->headers.find("Content-Type")) std::abort();
  return 0;
}
