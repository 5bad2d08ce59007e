// The token store and pairing codes on a real SQLite file, with a clock the test sets.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "cloud/tests/cloud_fixture.hpp"

namespace vornalith::cloud {
namespace {

using testing::CloudFixture;
using testing::kStart;

Grant controller(std::string account, std::string name, std::optional<std::int64_t> ttl = {}) {
  return Grant{std::move(account), Kind::controller, std::move(name), {Scope::kView}, ttl, {}};
}

std::int64_t count(CloudFixture& f, const std::string& statement) {
  auto rows = f.sql->query(statement, {});
  EXPECT_TRUE(rows.ok());
  return *rows->front().front().integer();
}

TEST(TokenStore, MintedTextShapeAndOnlyItsHashIsStored) {
  CloudFixture f;
  Minted m = f.mint(Grant{"acc", Kind::desktop, " pc ", {Scope::kAdmin}, std::nullopt, {}});
  EXPECT_EQ(m.text.size(), 64u);
  EXPECT_TRUE(m.text.starts_with("vlt_" + account_tag("acc") + "_"));
  EXPECT_EQ(m.text.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 21),
            std::string::npos);
  EXPECT_EQ(m.token.id.size(), 16u);
  EXPECT_EQ(m.token, (Token{m.token.id, "acc", Kind::desktop, " pc ", {}, kStart, std::nullopt}));
  EXPECT_EQ(json::to_string(m.token), R"({"id":")" + m.token.id +
                                          R"(","account":"acc","kind":"desktop","name":" pc ",)"
                                          R"("scopes":[],"created":1700000000,"expires":null})");
  auto row = f.sql->query("select hash, scopes, signin from tokens", {});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->front()[0], Value(Value::Blob(hash(m.text))));
  EXPECT_EQ(row->front()[1], Value("[]"));
  EXPECT_EQ(row->front()[2], Value(std::int64_t{0}));
  EXPECT_EQ(**f.cloud->store().verify(m.text), m.token);
}

TEST(TokenStore, ExpiryIsStrictAndEveryReadFiltersIt) {
  CloudFixture f;
  Minted m = f.mint(controller("acc", "soon", 10));
  EXPECT_EQ(m.token.expires, kStart + 10);
  Store& store = f.cloud->store();
  f.set_now(kStart + 9);
  EXPECT_TRUE(store.verify(m.text)->has_value());
  EXPECT_TRUE(*store.alive(m.token.id));
  f.set_now(kStart + 10);
  EXPECT_FALSE(store.verify(m.text)->has_value());
  EXPECT_FALSE(*store.alive(m.token.id));
  EXPECT_FALSE(store.token("acc", m.token.id)->has_value());
  EXPECT_TRUE(store.tokens("acc")->empty());
  // Still in the file until something deletes it; its owner may.
  EXPECT_EQ(count(f, "select count(*) from tokens"), 1);
  EXPECT_FALSE(*store.revoke("other", m.token.id));
  EXPECT_TRUE(*store.revoke("acc", m.token.id));
  for (std::string_view text :
       {std::string_view(""), std::string_view("vlt_"), std::string_view(m.text)}) {
    EXPECT_FALSE(store.verify(text)->has_value());
  }
  // A ttl that would pass the end of time saturates instead of wrapping into the past.
  Minted forever = f.mint(controller("acc", "far", std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(forever.token.expires, std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(store.verify(forever.text)->has_value());
}

TEST(TokenStore, AliveAndTokenLookups) {
  CloudFixture f;
  Minted a = f.mint(controller("one", "a"));
  Store& store = f.cloud->store();
  EXPECT_TRUE(*store.alive(a.token.id));
  EXPECT_FALSE(*store.alive("0000000000000000"));
  EXPECT_TRUE(store.token("one", a.token.id)->has_value());
  EXPECT_FALSE(store.token("two", a.token.id)->has_value());
}

TEST(TokenStore, UnknownKindInTheFileFailsClosed) {
  CloudFixture f;
  Minted m = f.mint(controller("acc", "x"));
  ASSERT_TRUE(f.sql->query("update tokens set kind = 'superuser'", {}).ok());
  auto read = f.cloud->store().verify(m.text);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), R"(column 2 is Some(Text("superuser")), not a token kind)");
  Response me = f.call(testing::request("GET", "/api/me", testing::bearer(m.text)));
  EXPECT_EQ(me.status, 500);
  EXPECT_EQ(f.cloud->store().tokens("acc").ok(), false);
}

TEST(TokenStore, PruneChecksTheNameThenDropsOnlyThatAccountsExpiredTokens) {
  CloudFixture f;
  f.mint(controller("acc", "old", 5));
  f.mint(controller("acc", "forever"));
  f.mint(controller("other", "old", 5));
  f.set_now(kStart + 5);
  Store& store = f.cloud->store();
  auto bad = store.prune(controller("acc", "  "));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "a token name is one to 128 characters");
  EXPECT_EQ(count(f, "select count(*) from tokens"), 3);
  auto account = store.prune(controller("acc", "ok"));
  ASSERT_TRUE(account.ok());
  EXPECT_EQ(*account, Value("acc"));
  EXPECT_EQ(count(f, "select count(*) from tokens"), 2);
}

TEST(TokenStore, SignInKeepsTheNewest63EarlierTokens) {
  CloudFixture f;
  Store& store = f.cloud->store();
  std::vector<std::string> ids;
  for (int i = 0; i < 63; ++i) {
    f.set_now(kStart + i);
    auto s = store.sign_in(controller("acc", "web"));
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(s->evicted.empty());
    ids.push_back(s->token.id);
  }
  f.mint(controller("acc", "paired"));  // redeemed tokens never count here
  f.set_now(kStart + 63);
  auto s64 = store.sign_in(controller("acc", "web"));
  ASSERT_TRUE(s64.ok());
  EXPECT_TRUE(s64->evicted.empty());
  f.set_now(kStart + 64);
  auto s65 = store.sign_in(controller("acc", "web"));
  ASSERT_TRUE(s65.ok());
  EXPECT_EQ(s65->evicted, std::vector<std::string>{ids.front()});
  EXPECT_EQ(count(f, "select count(*) from tokens where signin = 1"), 64);
  EXPECT_EQ(count(f, "select count(*) from tokens where signin = 0"), 1);
}

TEST(TokenStore, AFailedSignInEvictsNothing) {
  CloudFixture f;
  Store& store = f.cloud->store();
  for (int i = 0; i < 64; ++i) {
    f.set_now(kStart + i);
    ASSERT_TRUE(store.sign_in(controller("acc", "web")).ok());
  }
  // The database refuses the next insert of a sign-in token.
  ASSERT_TRUE(f.sql
                  ->batch("create trigger refuse before insert on tokens when new.signin = 1 "
                          "begin select raise(abort, 'refused by the test'); end")
                  .ok());
  f.set_now(kStart + 100);
  auto failed = store.sign_in(controller("acc", "web"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "refused by the test");
  EXPECT_EQ(count(f, "select count(*) from tokens where signin = 1"), 64);
  EXPECT_FALSE(store.sign_in(controller("acc", "\t")).ok());
}

TEST(TokenStore, HasAdminSeesOnlyValidControllerTokens) {
  CloudFixture f;
  Store& store = f.cloud->store();
  EXPECT_FALSE(*store.has_admin());
  f.mint(Grant{"a", Kind::desktop, "pc", {Scope::kAdmin}, std::nullopt, {}});
  EXPECT_FALSE(*store.has_admin());
  f.mint(Grant::admin());
  EXPECT_TRUE(*store.has_admin());
  f.set_now(kStart + kAdminGrantTtl);
  EXPECT_FALSE(*store.has_admin());
}

TEST(TokenStore, EmailUpdatesQuestionsLiveThirtyDays) {
  CloudFixture f;
  Store& store = f.cloud->store();
  EXPECT_EQ(*store.email_updates_deadline(), std::nullopt);
  ASSERT_TRUE(f.sql
                  ->batch("insert into email_updates values ('a', 'a@x', 1000);"
                          "insert into email_updates values ('b', 'b@x', 2000)")
                  .ok());
  EXPECT_EQ(*store.email_updates_deadline(), 1000 + kQuestionLifetime);
  f.set_now(1000 + kQuestionLifetime - 1);
  EXPECT_EQ(*store.email_updates_question("a"), "a@x");
  f.set_now(1000 + kQuestionLifetime);
  EXPECT_EQ(*store.email_updates_question("a"), std::nullopt);
  ASSERT_TRUE(store.expire_email_updates().ok());
  EXPECT_EQ(*store.email_updates_deadline(), 2000 + kQuestionLifetime);
  ASSERT_TRUE(store.forget_email_updates("b").ok());
  EXPECT_EQ(*store.email_updates_deadline(), std::nullopt);
}

TEST(PairingCodes, ShapeLifetimeAndSingleUse) {
  CloudFixture f;
  Store& store = f.cloud->store();
  auto code = store.pairing(Grant{"acc", Kind::desktop, "pc", {Scope::kView}, 60, {}});
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code->expires, kStart + kCodeLifetime);
  ASSERT_EQ(code->code.size(), 11u);
  EXPECT_EQ(code->code[5], '-');
  for (std::size_t i = 0; i < 11; ++i) {
    if (i == 5) continue;
    EXPECT_NE(kCodeAlphabet.find(code->code[i]), std::string_view::npos);
  }
  auto stored = f.sql->query("select grant_json from pairings", {});
  EXPECT_EQ(stored->front().front(),
            Value(R"({"account":"acc","kind":"desktop","name":"pc","scopes":["view"],"ttl":60})"));

  std::string wrong = code->code;
  wrong[0] = wrong[0] == '2' ? '3' : '2';
  EXPECT_FALSE(store.redeem(wrong)->has_value());
  f.set_now(kStart + 10);
  auto m = store.redeem(code->code);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->token.kind, Kind::desktop);
  EXPECT_TRUE((*m)->token.scopes.empty());
  EXPECT_EQ((*m)->token.expires, kStart + 10 + 60);
  EXPECT_FALSE(store.redeem(code->code)->has_value());

  auto late = store.pairing(controller("acc", "agent"));
  f.set_now(late->expires);
  EXPECT_FALSE(store.redeem(late->code)->has_value());
  EXPECT_EQ(count(f, "select count(*) from pairings"), 1);  // expired, not yet deleted
  ASSERT_TRUE(store.pairing(controller("other", "x")).ok());
  EXPECT_EQ(count(f, "select count(*) from pairings"), 1);  // the new one only
  EXPECT_EQ(store.pairing(controller("acc", std::string(129, 'n'))).error().message(),
            "a pairing name is one to 128 characters");
}

TEST(PairingCodes, AtMost32WaitPerAccount) {
  CloudFixture f;
  Store& store = f.cloud->store();
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(store.pairing(controller("acc", "n")).ok()) << i;
  auto refused = store.pairing(controller("acc", "n"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_limit());
  EXPECT_EQ(refused.error().message(), kTooManyCodes);
  EXPECT_EQ(count(f, "select count(*) from pairings"), 32);
  EXPECT_TRUE(store.pairing(controller("other", "n")).ok());
  f.set_now(kStart + kCodeLifetime);
  EXPECT_TRUE(store.pairing(controller("acc", "n")).ok());
}

TEST(PairingCodes, TheTokenLimitPutsTheCodeBack) {
  CloudFixture f;
  Store& store = f.cloud->store();
  std::vector<std::string> ids;
  for (int i = 0; i < 255; ++i)
    ids.push_back(f.mint(controller("acc", "t")).token.id);
  f.mint(controller("acc", "web"), true);  // sign-in tokens don't count
  auto first = store.pairing(controller("acc", "a"));
  auto second = store.pairing(controller("acc", "b"));
  ASSERT_TRUE(store.redeem(first->code)->has_value());  // the 256th
  auto refused = store.redeem(second->code);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_limit());
  EXPECT_EQ(refused.error().message(), kTooManyTokens);
  EXPECT_EQ(count(f, "select count(*) from tokens where signin = 0"), 256);
  ASSERT_TRUE(*store.revoke("acc", ids.front()));
  auto later = store.redeem(second->code);
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(later->has_value());
}

TEST(PairingCodes, AStoredGrantWithABadNameIsPutBackOneThatDoesNotParseIsLost) {
  CloudFixture f;
  Store& store = f.cloud->store();
  auto code = store.pairing(controller("acc", "ok"));
  ASSERT_TRUE(f.sql
                  ->query("update pairings set grant_json = ?",
                          {Value(R"({"account":"acc","kind":"controller","name":" "})")})
                  .ok());
  auto refused = store.redeem(code->code);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "a token name is one to 128 characters");
  EXPECT_EQ(count(f, "select count(*) from pairings"), 1);

  ASSERT_TRUE(f.sql->query("update pairings set grant_json = ?", {Value("{")}).ok());
  auto broken = store.redeem(code->code);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "a stored pairing");
  EXPECT_EQ(count(f, "select count(*) from pairings"), 0);
}

// The store's connection, except that the process "dies" (throws) as a token is inserted.
class DiesAtTokenInsert final : public Sql {
 public:
  explicit DiesAtTokenInsert(Sql& inner) : inner_(inner) {}
  using Sql::query;
  Expected<Rows> query(std::string_view statement, std::span<const Value> params) override {
    if (statement.starts_with("insert into tokens")) throw std::runtime_error("killed");
    return inner_.query(statement, params);
  }
  Status batch(std::string_view statements) override { return inner_.batch(statements); }
  Status atomically(const std::function<Status(Sql&)>& work) override {
    return inner_.atomically([&](Sql& held) {
      DiesAtTokenInsert dying(held);
      return work(dying);
    });
  }

 private:
  Sql& inner_;
};

TEST(PairingCodes, DyingBetweenConsumingACodeAndMintingItsTokenKeepsTheCode) {
  CloudFixture f;
  auto code = f.cloud->store().pairing(controller("acc", "laptop"));
  ASSERT_TRUE(code.ok());
  auto dying_sql = std::make_shared<DiesAtTokenInsert>(*f.sql);
  auto dying = Store::open(dying_sql, [] { return kStart; });
  ASSERT_TRUE(dying.ok());
  EXPECT_THROW((void)dying->redeem(code->code), std::runtime_error);
  EXPECT_EQ(count(f, "select count(*) from tokens"), 0);
  auto redeemed = f.cloud->store().redeem(code->code);
  ASSERT_TRUE(redeemed.ok()) << redeemed.error().joined();
  ASSERT_TRUE(redeemed->has_value());
  EXPECT_EQ((*redeemed)->token.name, "laptop");
}

TEST(Bootstrap, PrintsACodeUntilAnAdminExists) {
  CloudFixture f("https://cloud.test");
  auto first = f.cloud->bootstrap(false);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  const std::string& line = **first;
  ASSERT_TRUE(line.starts_with("Open https://cloud.test/ and sign in with pairing code "));
  EXPECT_TRUE(line.ends_with(" (valid for 10 minutes).")) << line;
  const std::string code = line.substr(55, 11);
  auto admin = f.cloud->store().redeem(code);
  ASSERT_TRUE(admin->has_value());
  EXPECT_EQ((*admin)->token.account, "default");
  EXPECT_EQ((*admin)->token.expires, kStart + kAdminGrantTtl);
  EXPECT_FALSE(f.cloud->bootstrap(false)->has_value());
  EXPECT_TRUE(f.cloud->bootstrap(true)->has_value());
  f.set_now(kStart + kAdminGrantTtl);
  EXPECT_TRUE(f.cloud->bootstrap(false)->has_value());

  CloudFixture with_path("http://host.test:9000/app");
  EXPECT_TRUE(with_path.cloud->bootstrap(false)->value().starts_with(
      "Open http://host.test:9000/app and sign in"));
  CloudFixture with_provider("http://host.test", std::make_shared<testing::FixedProvider>());
  EXPECT_FALSE(with_provider.cloud->bootstrap(true)->has_value());
}

}  // namespace
}  // namespace vornalith::cloud
