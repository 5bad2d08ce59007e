// Reading and writing a 4 KB offer-sized signalling message and a small control request, typed and
// untyped, beside nlohmann-json's untyped parse of the same bytes; and reading one flat array of 1M
// and 10M numbers, where the cost must stay linear in the element count.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/json/codec.hpp"

#ifdef VORNALITH_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};
namespace sig {
struct Ping {};
struct Offer {
  std::string session;
  std::string sdp;
  uint32_t generation = 0;
  bool restart = false;
  std::vector<IceServer> ice_servers;
};
}  // namespace sig
using Signal = std::variant<sig::Ping, sig::Offer>;

struct Pointer {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t screen = 0;
};
struct Key {
  std::string key;
  bool down = false;
};
using Input = std::variant<Pointer, Key>;
struct Request {
  uint64_t id = 0;
  std::vector<Input> events;
  std::optional<double> deadline;
};
using Control = std::variant<sig::Ping, Request>;

}  // namespace

namespace vornalith::json {
template <>
struct Codec<IceServer> : Record<IceServer> {
  static constexpr std::string_view kExpecting = "struct IceServer";
  static constexpr Field kFields[] = {
      field<&IceServer::urls>("urls"),
      field<&IceServer::username>("username", kOmitWhenAbsent),
      field<&IceServer::credential>("credential", kOmitWhenAbsent),
  };
};
template <>
struct Codec<sig::Offer> : Record<sig::Offer> {
  static constexpr std::string_view kExpecting = "struct variant Signal::Offer";
  static constexpr Field kFields[] = {
      field<&sig::Offer::session>("session"),
      field<&sig::Offer::sdp>("sdp"),
      field<&sig::Offer::generation>("generation"),
      field<&sig::Offer::restart>("restart", kDefault),
      field<&sig::Offer::ice_servers>("ice_servers", kDefault | kOmitWhenEmpty),
  };
};
template <>
struct Codec<Signal> : TaggedUnion<Signal> {
  static constexpr std::string_view kExpecting = "internally tagged enum Signal";
  static constexpr std::string_view kTag = "type";
  static constexpr std::string_view kNames[] = {"ping", "offer"};
};
template <>
struct Codec<Pointer> : Record<Pointer> {
  static constexpr std::string_view kExpecting = "struct variant Input::Pointer";
  static constexpr Field kFields[] = {field<&Pointer::x>("x"), field<&Pointer::y>("y"),
                                      field<&Pointer::screen>("screen")};
};
template <>
struct Codec<Key> : Record<Key> {
  static constexpr std::string_view kExpecting = "struct variant Input::Key";
  static constexpr Field kFields[] = {field<&Key::key>("key"), field<&Key::down>("down")};
};
template <>
struct Codec<Input> : TaggedUnion<Input> {
  static constexpr std::string_view kExpecting = "internally tagged enum Input";
  static constexpr std::string_view kTag = "type";
  static constexpr std::string_view kNames[] = {"pointer", "key"};
};
template <>
struct Codec<Request> : Record<Request> {
  static constexpr std::string_view kExpecting = "struct variant Control::Request";
  static constexpr Field kFields[] = {
      field<&Request::id>("id"),
      field<&Request::events>("events"),
      field<&Request::deadline>("deadline", kOmitWhenAbsent),
  };
};
template <>
struct Codec<Control> : TaggedUnion<Control> {
  static constexpr std::string_view kExpecting = "internally tagged enum Control";
  static constexpr std::string_view kTag = "type";
  static constexpr std::string_view kNames[] = {"ping", "request"};
};
}  // namespace vornalith::json

namespace {

namespace json = vornalith::json;

Signal make_offer() {
  sig::Offer o;
  o.session = "5f0c8a2e-51b6-4d8e-9b1a-0c3c2f6e7d41";
  o.generation = 3;
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0 1\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n";
  for (int m = 0; sdp.size() < 3600; ++m) {
    sdp +=
        "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99 100 101 102\r\nc=IN IP4 0.0.0.0\r\n"
        "a=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:8hhY\r\na=ice-pwd:asd88fgpdd777uzjYhagZg\r\n"
        "a=fingerprint:sha-256 7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64\r\n"
        "a=setup:actpass\r\na=mid:" +
        std::to_string(m) +
        "\r\na=sendrecv\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
  }
  o.sdp = sdp;
  o.ice_servers = {
      {{"stun:stun.example.net:3478"}, std::nullopt, std::nullopt},
      {{"turn:turn.example.net:3478?transport=udp", "turn:turn.example.net:3478?transport=tcp"},
       "1734400000:agent",
       "b1XyQ2m4V9wZ0aE7rT6uI8oP3sD5fG=="}};
  return o;
}

Control make_request() {
  Request r;
  r.id = 4711;
  r.events = {Pointer{640, 360, 0}, Key{"shift", true},  Key{"a", true},
              Key{"a", false},      Key{"shift", false}, Pointer{700, 400, 0}};
  r.deadline = 2.5;
  return r;
}

const std::string& offer_text() {
  static const std::string t = json::to_string(make_offer());
  return t;
}
const std::string& request_text() {
  static const std::string t = json::to_string(make_request());
  return t;
}

template <class T>
void write_typed(benchmark::State& state, const T& v) {
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    json::write(buf, v);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

template <class T>
void read_typed(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = json::from_text<T>(text);
    if (!r) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void read_value(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = json::parse(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_OfferWrite(benchmark::State& s) {
  write_typed(s, make_offer());
}
void BM_OfferReadTyped(benchmark::State& s) {
  read_typed<Signal>(s, offer_text());
}
void BM_OfferReadValue(benchmark::State& s) {
  read_value(s, offer_text());
}
void BM_RequestWrite(benchmark::State& s) {
  write_typed(s, make_request());
}
void BM_RequestReadTyped(benchmark::State& s) {
  read_typed<Control>(s, request_text());
}
void BM_RequestReadValue(benchmark::State& s) {
  read_value(s, request_text());
}
BENCHMARK(BM_OfferWrite);
BENCHMARK(BM_OfferReadTyped);
BENCHMARK(BM_OfferReadValue);
BENCHMARK(BM_RequestWrite);
BENCHMARK(BM_RequestReadTyped);
BENCHMARK(BM_RequestReadValue);

const std::string& large_array_text(std::size_t count) {
  static std::map<std::size_t, std::string> texts;
  std::string& t = texts[count];
  if (t.empty()) {
    t.reserve(count * 9 + 2);
    t.push_back('[');
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) t.push_back(',');
      t += std::to_string(i * 7919 % 10'000'000);
    }
    t.push_back(']');
  }
  return t;
}

void BM_LargeArrayReadValue(benchmark::State& s) {
  read_value(s, large_array_text(static_cast<std::size_t>(s.range(0))));
}
void BM_LargeArrayReadTyped(benchmark::State& s) {
  read_typed<std::vector<uint64_t>>(s, large_array_text(static_cast<std::size_t>(s.range(0))));
}
BENCHMARK(BM_LargeArrayReadValue)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeArrayReadTyped)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

#ifdef VORNALITH_BENCH_NLOHMANN
void nlohmann_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void nlohmann_dump(benchmark::State& state, const std::string& text) {
  auto j = nlohmann::json::parse(text);
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = j.dump();
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
void BM_OfferNlohmannParse(benchmark::State& s) {
  nlohmann_parse(s, offer_text());
}
void BM_OfferNlohmannDump(benchmark::State& s) {
  nlohmann_dump(s, offer_text());
}
void BM_RequestNlohmannParse(benchmark::State& s) {
  nlohmann_parse(s, request_text());
}
void BM_RequestNlohmannDump(benchmark::State& s) {
  nlohmann_dump(s, request_text());
}
BENCHMARK(BM_OfferNlohmannParse);
BENCHMARK(BM_OfferNlohmannDump);
BENCHMARK(BM_RequestNlohmannParse);
BENCHMARK(BM_RequestNlohmannDump);
#endif

}  // namespace

BENCHMARK_MAIN();
