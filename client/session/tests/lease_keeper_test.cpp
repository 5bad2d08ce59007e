// Session leases against the cloud's own API (the cloud core on SQLite behind a loopback front):
// the lease request's outcomes, and the keeper on a clock the test drives, so that every end
// falls at an exact moment. Statuses the real cloud never sends come from a scripted responder.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "client/session/lease_keeper.hpp"
#include "client/tests/cloud/cloud_front.hpp"
#include "rt/runtime.hpp"
#include "rt/task_set.hpp"

namespace vornalith::client::session {
namespace {

using namespace std::chrono_literals;
using Clock = rt::Clock;

// Answers every request with one fixed status and body, on loopback; counts what it answered.
class Scripted {
 public:
  Scripted(unsigned status, std::string body) : status_(status), body_(std::move(body)) {
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    acceptor_.bind(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~Scripted() {
    stopping_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> in;
      http::read(socket, buffer, in, ec);
      if (ec) continue;
      http::response<http::string_body> out(static_cast<http::status>(status_), 11);
      out.body() = body_;
      out.keep_alive(false);
      out.prepare_payload();
      http::write(socket, out, ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  unsigned status_;
  std::string body_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class Leases : public ::testing::Test {
 protected:
  void SetUp() override {
    vornalith::cloud::Grant desktop{
        "default", vornalith::cloud::Kind::desktop, "office-pc", {}, std::nullopt, {}};
    desktop_token_ = front_.cloud().mint(desktop).text;
  }

  // A controller token of the account; returns its id.
  std::string controller(std::vector<Scope> scopes, std::optional<std::int64_t> ttl = {}) {
    vornalith::cloud::Grant grant{
        "default", vornalith::cloud::Kind::controller, "agent", std::move(scopes), ttl, {}};
    return front_.cloud().mint(grant).token.id;
  }

  void revoke(const std::string& id) {
    auto revoked = front_.cloud().cloud->store().revoke("default", id);
    ASSERT_TRUE(revoked && *revoked);
  }

  LeaseOutcome ask(std::string url, std::string token, std::string controller) {
    return runtime_.block_on(session::cloud::lease(url, token, controller, clock_));
  }

  // Starts a keeper whose first lease ends at `deadline`.
  void keep(std::string url, std::string controller, std::vector<Scope> scopes,
            Clock::TimePoint deadline) {
    auto watched = published_.subscribe();
    KeeperArgs args{std::move(url),
                    desktop_token_,
                    std::move(controller),
                    std::move(scopes),
                    deadline,
                    [this, watched] {
                      ++closes_;
                      closed_before_text_ = !std::holds_alternative<std::string>(watched.borrow());
                    },
                    published_};
    keeper_.emplace(rt::spawn_task(runtime_.executor(), keep_lease(std::move(args), clock_)));
  }

  // Waits (in real time) until the keeper sleeps on its deadline and its renewal pause again, or
  // has ended.
  void settle() {
    auto limit = std::chrono::steady_clock::now() + 10s;
    while (!keeper_->is_finished() && clock_.pending() < 2) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the keeper never settled";
      std::this_thread::sleep_for(1ms);
    }
  }

  // Moves the keeper's time (and the cloud's, in step) forward by `by`, then settles.
  void step(Clock::Duration by) {
    settle();
    clock_.advance(by);
    elapsed_ += by;
    front_.cloud().set_now(vornalith::cloud::testing::kStart +
                           std::chrono::duration_cast<std::chrono::seconds>(elapsed_).count());
    settle();
  }

  bool ended() const { return keeper_->is_finished(); }
  LeaseState state() const { return published_.borrow(); }
  // The text the keeper ended with, or "" when it published none.
  std::string ended_with() const {
    LeaseState now = state();
    auto* text = std::get_if<std::string>(&now);
    return text ? *text : std::string();
  }

  rt::ManualClock clock_;
  Clock::TimePoint start_ = clock_.now();
  Clock::Duration elapsed_{};
  testing::CloudFront front_;
  std::string desktop_token_;
  rt::WatchSender<LeaseState> published_ = rt::watch(LeaseState{}).first;
  std::atomic<int> closes_{0};
  std::atomic<bool> closed_before_text_{false};
  rt::Runtime runtime_{2};
  std::optional<rt::Task<void>> keeper_;
};

TEST_F(Leases, TheCloudsAnswers) {
  const auto both = std::vector<Scope>{Scope::kView, Scope::kControl};
  const std::string full = controller(both);
  const std::string brief = controller({Scope::kView}, 5);
  const std::string revoked = controller(both);
  revoke(revoked);
  vornalith::cloud::Grant other_kind{
      "default", vornalith::cloud::Kind::controller, "admin", {Scope::kAdmin}, {}, {}};
  const std::string controller_token = front_.cloud().mint(other_kind).text;

  struct Case {
    std::string what;
    std::string token;
    std::string controller;
    LeaseOutcome expected;
  };
  const std::vector<Case> cases = {
      {"granted for a minute", desktop_token_, full, SessionLease{both, start_ + 60s}},
      {"shortened to the token's end", desktop_token_, brief,
       SessionLease{{Scope::kView}, start_ + 5s}},
      {"revoked controller", desktop_token_, revoked, Refused{}},
      {"unknown controller", desktop_token_, "no-such-token", Refused{}},
      {"unknown desktop token", "vlt_nobody", full, Refused{}},
      {"asked with a controller's token", controller_token, full, Refused{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ask(front_.url() + "/", c.token, c.controller);
    if (auto* error = std::get_if<Error>(&got)) ADD_FAILURE() << error->joined();
    EXPECT_EQ(got.index(), c.expected.index());
    if (auto* lease = std::get_if<SessionLease>(&got)) {
      EXPECT_EQ(lease->scopes, std::get<SessionLease>(c.expected).scopes);
      EXPECT_EQ(lease->deadline, std::get<SessionLease>(c.expected).deadline);
    }
  }
}

TEST_F(Leases, AnswersTheRealCloudNeverGives) {
  struct Case {
    std::string what;
    unsigned status;
    std::string body;
    // Empty: a lease is expected.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"server error with a text", 500, R"({"error":"the store is down"})", "the store is down"},
      {"payment required is no refusal", 402, R"({"error":"plan ended"})", "plan ended"},
      {"plain text", 503, "maintenance", "maintenance"},
      {"no body", 502, "", "502"},
      {"mistyped seconds", 200, R"({"seconds":"60","scopes":["view"]})", "invalid type"},
      {"missing scopes", 200, R"({"seconds":60})", "missing field `scopes`"},
      {"unknown scope", 200, R"({"seconds":60,"scopes":["root"]})", "unknown variant"},
      {"not JSON", 200, "lease granted", "invalid type: null"},
      {"a long lease is capped", 200, R"({"seconds":300,"scopes":["view"],"note":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted cloud(c.status, c.body);
    auto got = ask(cloud.url(), desktop_token_, "id");
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<SessionLease>(got));
      EXPECT_EQ(std::get<SessionLease>(got).deadline, start_ + 60s);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Error>(got));
    EXPECT_NE(std::get<Error>(got).joined().find(c.error), std::string::npos)
        << std::get<Error>(got).joined();
  }
  // Nobody listening.
  std::string gone;
  {
    Scripted closed(200, "");
    gone = closed.url();
  }
  EXPECT_TRUE(std::holds_alternative<Error>(ask(gone, desktop_token_, "id")));
}

// Renewals every 10 s move the deadline; the first renewal after the cloud revoked the
// controller's token ends the session, closed before the text is published.
TEST_F(Leases, RenewsUntilTheCloudRefuses) {
  const auto scopes = std::vector<Scope>{Scope::kView, Scope::kControl};
  const std::string id = controller({Scope::kView, Scope::kControl, Scope::kAdmin});
  keep(front_.url(), id, scopes, start_ + 60s);
  for (int round = 1; round <= 3; ++round) {
    step(10s);
    ASSERT_FALSE(ended());
    LeaseState now = state();
    auto* lease = std::get_if<SessionLease>(&now);
    ASSERT_NE(lease, nullptr) << "round " << round;
    EXPECT_EQ(lease->deadline, start_ + round * 10s + 60s);
  }
  revoke(id);
  step(9s);
  EXPECT_FALSE(ended());
  step(1s);
  ASSERT_TRUE(ended());
  EXPECT_EQ(ended_with(), kLeaseRevoked);
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(closed_before_text_);
}

// Each end falls at its exact moment of the keeper's clock.
TEST_F(Leases, EndsAtThePartsMoment) {
  struct Case {
    std::string what;
    std::vector<Scope> token_scopes;
    std::optional<std::int64_t> ttl;
    std::vector<Scope> session_scopes;
    bool unreachable;
    Clock::Duration first;  // the first lease's lifetime
    Clock::Duration end;    // when the session ends
    std::string_view text;
  };
  const std::vector<Case> cases = {
      // The token ends 25 s from now: renewals give 15 s, then 5 s, all ending at 25 s.
      {"shortened by the token's end",
       {Scope::kView},
       25,
       {Scope::kView},
       false,
       25s,
       25s,
       kLeaseExpired},
      {"a lease shorter than the pause",
       {Scope::kView},
       {},
       {Scope::kView},
       false,
       5s,
       5s,
       kLeaseExpired},
      // Failed renewals are silent; only the deadline bounds them.
      {"the cloud unreachable", {Scope::kView}, {}, {Scope::kView}, true, 60s, 60s, kLeaseExpired},
      {"a renewal narrower than the session",
       {Scope::kView},
       {},
       {Scope::kView, Scope::kShell},
       false,
       60s,
       10s,
       kLeaseRevoked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = controller(c.token_scopes, c.ttl);
    std::string url = front_.url();
    if (c.unreachable) {
      Scripted closed(200, "");
      url = closed.url();
    }
    const Clock::TimePoint begun = clock_.now();
    closes_ = 0;
    published_.send(LeaseState{});
    keep(url, id, c.session_scopes, begun + c.first);
    while (clock_.now() + 1s < begun + c.end) {
      step(1s);
      ASSERT_FALSE(ended()) << "ended early, at " << (clock_.now() - begun) / 1s << " s";
    }
    step(1s);
    ASSERT_TRUE(ended());
    EXPECT_EQ(clock_.now(), begun + c.end);
    EXPECT_EQ(ended_with(), c.text);
    EXPECT_EQ(closes_, 1);
    keeper_.reset();
  }
}

}  // namespace
}  // namespace vornalith::client::session
