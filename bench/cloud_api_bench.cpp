// The cloud's JSON API through `Cloud::api` on the SQLite store in a temporary file (one thread):
// authenticated GET /api/me on a store of 10,000 tokens, warm (steady state) and cold (the first
// request after the file was opened anew), and POST /api/lease grants.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "cloud-core/cloud.hpp"
#include "cloud/sqlite.hpp"

namespace {

using namespace vornalith;
using namespace vornalith::cloud;

struct NoHub final : HubAccess {
  std::vector<Desktop> desktops(std::string_view) override { return {}; }
  void kick(Sockets&, std::string_view) override {}
};
struct NoRelay final : Relay {
  void revoke(std::string_view) override {}
};
struct NoSockets final : Sockets {
  bool send(std::string_view, const Signal&) override { return true; }
  void close(std::string_view) override {}
};

constexpr int kTokens = 10'000;

class Bench {
 public:
  Bench() {
    // Memory-backed where possible: the 10,000 setup inserts then cost no disk flush each. The
    // requests measured only read.
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "vornalith-bench-XXXXXX");
    dir_ = ::mkdtemp(pattern.data());
    open();
    auto& store = cloud_->store();
    for (int i = 0; i < kTokens; ++i) {
      auto m = store.insert(Grant{"acc" + std::to_string(i % 100),
                                  Kind::controller,
                                  "agent",
                                  {Scope::kView, Scope::kControl},
                                  {},
                                  {}},
                            false);
      texts_.push_back(m->text);
      if (i == 0) controller_ = m->token.id;
    }
    desktop_ = store.insert(Grant{"acc0", Kind::desktop, "pc", {}, {}, {}}, false)->text;
  }
  ~Bench() {
    cloud_.reset();
    std::filesystem::remove_all(dir_);
  }

  void open() {
    cloud_.reset();
    auto sql = Sqlite::open((dir_ / "bench.db").string());
    auto url = PublicUrl::parse("https://cloud.example");
    cloud_ = Cloud::create(Cloud::Parts{url.value(), sql.value(), nullptr,
                                        std::make_shared<NoRelay>(), std::make_shared<NoHub>(),
                                        [] { return std::int64_t{1'700'000'000}; },
                                        [](std::string_view) {}})
                 .value();
  }

  Outcome me(std::size_t i) {
    return cloud_->api(
        sockets_,
        Request{"GET", "/api/me", {{"Authorization", "Bearer " + texts_[i % texts_.size()]}}, {}});
  }
  Outcome lease() {
    return cloud_->api(sockets_, Request{"POST",
                                         "/api/lease",
                                         {{"Authorization", "Bearer " + desktop_},
                                          {"Content-Type", "application/json"}},
                                         R"({"controller":")" + controller_ + "\"}"});
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<Cloud> cloud_;
  NoSockets sockets_;
  std::vector<std::string> texts_;
  std::string controller_;
  std::string desktop_;
};

bool ok(const Outcome& o, std::uint16_t status = 200) {
  const auto* r = std::get_if<Response>(&o);
  return r && r->status == status;
}

void BM_MeWarm(benchmark::State& state) {
  Bench bench;
  std::size_t i = 0;
  for (auto _ : state) {
    Outcome o = bench.me(i++);
    if (!ok(o)) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MeWarm)->Unit(benchmark::kMicrosecond);

void BM_MeCold(benchmark::State& state) {
  Bench bench;
  std::size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.open();
    state.ResumeTiming();
    Outcome o = bench.me(i++ * 7919);
    if (!ok(o)) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MeCold)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_LeaseGrant(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    Outcome o = bench.lease();
    if (!ok(o)) state.SkipWithError("lease refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LeaseGrant)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
