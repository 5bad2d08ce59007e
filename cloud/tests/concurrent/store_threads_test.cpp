// Many request threads on one store: codes are consumed once, and no write is lost or refused
// because another thread held the database.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include "cloud/tests/cloud_fixture.hpp"

namespace vornalith::cloud {
namespace {

using testing::CloudFixture;

TEST(Concurrency, FiftyThreadsRedeemOneCodeExactlyOneWins) {
  CloudFixture f;
  auto code = f.cloud->store().pairing(Grant::admin());
  ASSERT_TRUE(code.ok());
  constexpr int kThreads = 50;
  std::barrier start(kThreads);
  std::vector<Response> answers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] =
          f.call(testing::request("POST", "/api/redeem", {{"Content-Type", "application/json"}},
                                  R"({"code":")" + code->code + R"("})"));
    });
  }
  for (auto& t : threads)
    t.join();
  int won = 0;
  for (const Response& r : answers) {
    if (r.status == 200) {
      ++won;
    } else {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "wrong or expired code");
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(*f.sql->query("select count(*) from tokens", {}), (Rows{{Value(std::int64_t{1})}}));
}

TEST(Concurrency, EightThreadsMintAndCheckAThousandTokens) {
  CloudFixture f;
  // Half the threads write through a second connection to the same file, as another process
  // would: they meet the other connection's write lock and must wait for it, not fail.
  auto second_sql = Sqlite::open(f.db_path.string());
  ASSERT_TRUE(second_sql.ok());
  auto second = Store::open(second_sql.value(), [] { return testing::kStart; });
  ASSERT_TRUE(second.ok());
  constexpr int kThreads = 8;
  constexpr int kEach = 125;
  std::barrier start(kThreads);
  std::vector<std::vector<Minted>> minted(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      Store& store = i % 2 ? second.value() : f.cloud->store();
      for (int k = 0; k < kEach; ++k) {
        // Sign-ins run in a transaction; redeemed-style mints don't: both kinds interleave.
        // Accounts shared between threads, with fewer sign-ins each than are kept.
        Grant g{"acc" + std::to_string(i % 3) + "-" + std::to_string(k / 20),
                Kind::controller,
                "t",
                {Scope::kView},
                {},
                {}};
        if (k % 2) {
          auto s = store.sign_in(g);
          if (!s) {
            ++failures;
            ADD_FAILURE() << s.error().joined() << " code " << s.error().code();
            continue;
          }
          minted[i].push_back(Minted{s->text, s->token});
        } else {
          auto m = store.insert(g, false);
          if (!m) {
            ++failures;
            ADD_FAILURE() << m.error().joined() << " code " << m.error().code();
            continue;
          }
          minted[i].push_back(*m);
        }
        auto back = store.verify(minted[i].back().text);
        if (!back || !*back || (*back)->id != minted[i].back().token.id) ++failures;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> ids;
  for (const auto& list : minted) {
    for (const Minted& m : list) {
      ids.insert(m.token.id);
      auto found = f.cloud->store().verify(m.text);
      ASSERT_TRUE(found.ok());
      EXPECT_TRUE(found->has_value());
    }
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*f.sql->query("select count(*) from tokens", {}),
            (Rows{{Value(std::int64_t{kThreads * kEach})}}));
}

}  // namespace
}  // namespace vornalith::cloud
