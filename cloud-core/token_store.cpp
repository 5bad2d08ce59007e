#include "cloud-core/token_store.hpp"

#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "cloud-core/form_url.hpp"
#include "cloud-core/text_rules.hpp"

namespace vornalith::cloud {

const std::string_view kSchema =
    "create table if not exists tokens ("
    "id text primary key, "
    "hash blob not null unique, "
    "account text not null, "
    "kind text not null, "
    "name text not null, "
    "scopes text not null, "
    "created integer not null, "
    "expires integer, "
    "signin integer not null default 0);"
    "create table if not exists pairings ("
    "hash blob primary key, "
    "grant_json text not null, "
    "expires integer not null);"
    "create table if not exists email_updates ("
    "account text primary key, "
    "email text not null, "
    "asked integer not null);";

namespace {

constexpr std::string_view kTokenColumns = "id, account, kind, name, scopes, created, expires";
constexpr std::size_t kTokenSecretBytes = 32;
constexpr std::size_t kTokenIdBytes = 8;

// The three token reads share one template; the column list goes where "{}" stands.
std::string with_token_columns(std::string_view before, std::string_view after) {
  std::string s(before);
  s += kTokenColumns;
  s += after;
  return s;
}

const std::string kInsertToken =
    "insert into tokens (id, hash, account, kind, name, scopes, created, expires, signin) "
    "values (?, ?, ?, ?, ?, ?, ?, ?, ?)";
const std::string kVerifyToken = with_token_columns(
    "select ", " from tokens where hash = ? and (expires is null or expires > ?)");
const std::string kTokenAlive =
    "select 1 from tokens where id = ? and (expires is null or expires > ?)";
const std::string kSelectToken = with_token_columns(
    "select ", " from tokens where account = ? and id = ? and (expires is null or expires > ?)");
const std::string kSelectTokens = with_token_columns(
    "select ",
    " from tokens where account = ? and (expires is null or expires > ?) order by created");
const std::string kRevokeToken = "delete from tokens where account = ? and id = ? returning id";
const std::string kPruneTokens = "delete from tokens where account = ? and expires <= ?";
const std::string kEvictSignIns =
    "delete from tokens where id in (select id from tokens where account = ? and signin = 1 "
    "order by created desc limit -1 offset ?) returning id";
const std::string kHasAdmin =
    "select scopes from tokens where kind = 'controller' and (expires is null or expires > ?)";
const std::string kSelectQuestion =
    "select email from email_updates where account = ? and asked > ?";
const std::string kForgetQuestion = "delete from email_updates where account = ?";
const std::string kExpireQuestions = "delete from email_updates where asked <= ?";
const std::string kQuestionDeadline = "select min(asked) from email_updates";

Value blob_value(std::vector<std::uint8_t> bytes) {
  return Value(Value::Blob(std::move(bytes)));
}

Value optional_integer_value(const std::optional<std::int64_t>& v) {
  return v ? Value(*v) : Value(Value::Null{});
}

std::int64_t saturating_add_seconds(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

std::string render_column(const Row& row, std::size_t column) {
  if (column >= row.size()) return "None";
  return "Some(" + row[column].debug() + ")";
}

Expected<std::vector<Token>> read_tokens(const Rows& rows) {
  std::vector<Token> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    auto t = token(row);
    if (!t) return std::move(t).error();
    out.push_back(std::move(t).value());
  }
  return out;
}

Expected<std::optional<Token>> first_token_row(Expected<Rows> rows) {
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return std::optional<Token>{};
  auto t = token(rows->front());
  if (!t) return std::move(t).error();
  return std::optional<Token>(std::move(t).value());
}

}  // namespace

std::string_view name(Kind kind) {
  return json::Codec<Kind>::name(kind);
}

bool Token::has(Scope scope) const {
  for (Scope s : scopes)
    if (s == scope) return true;
  return false;
}

Grant Grant::admin() {
  return Grant{"default",      Kind::controller,
               "admin",        {Scope::kView, Scope::kControl, Scope::kShell, Scope::kAdmin},
               kAdminGrantTtl, std::nullopt};
}

bool valid_name(std::string_view name) {
  return text_rules::valid_name(name, kNameLimit);
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::vector<std::uint8_t> hash(std::string_view bytes) {
  std::vector<std::uint8_t> out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::string account_tag(std::string_view account) {
  auto h = hash(account);
  return hex(std::span(h).first(8));
}

std::string question_id(std::string_view a, std::string_view b) {
  std::string joined(a);
  joined += '\n';
  joined += b;
  auto h = hash(joined);
  return hex(std::span(h).first(8));
}

std::vector<std::uint8_t> random(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t filled = 0;
  while (filled < n) {
    const ssize_t got = getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      const std::string reason = std::strerror(errno);
      std::fprintf(stderr, "system randomness: %s\n", reason.c_str());
      throw RandomnessFailure("system randomness: " + reason);
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

Expected<std::string> text(const Row& row, std::size_t column) {
  if (column < row.size()) {
    if (const auto* t = row[column].text()) return *t;
  }
  return StoreError("column " + std::to_string(column) + " is " + render_column(row, column) +
                    ", not text");
}

Expected<std::optional<std::int64_t>> integer(const Row& row, std::size_t column) {
  if (column < row.size()) {
    if (row[column].is_null()) return std::optional<std::int64_t>{};
    if (const auto* i = row[column].integer()) return std::optional<std::int64_t>(*i);
  }
  return StoreError("column " + std::to_string(column) + " is " + render_column(row, column) +
                    ", not an integer");
}

Expected<Token> token(const Row& row) {
  Token t;
  auto id = text(row, 0);
  if (!id) return std::move(id).error();
  t.id = std::move(id).value();
  auto account = text(row, 1);
  if (!account) return std::move(account).error();
  t.account = std::move(account).value();
  auto kind = text(row, 2);
  if (!kind) return std::move(kind).error();
  // An unknown kind fails the row: reading it as a controller would hand a stranger's row the
  // powers of an agent.
  if (*kind == "desktop") {
    t.kind = Kind::desktop;
  } else if (*kind == "controller") {
    t.kind = Kind::controller;
  } else {
    return StoreError("column 2 is " + render_column(row, 2) + ", not a token kind");
  }
  auto name = text(row, 3);
  if (!name) return std::move(name).error();
  t.name = std::move(name).value();
  auto scopes = text(row, 4);
  if (!scopes) return std::move(scopes).error();
  if (auto parsed = json::from_text<std::vector<Scope>>(*scopes)) t.scopes = std::move(*parsed);
  auto created = integer(row, 5);
  if (!created) return std::move(created).error();
  t.created = created->value_or(0);
  auto expires = integer(row, 6);
  if (!expires) return std::move(expires).error();
  t.expires = *expires;
  return t;
}

Expected<Store> Store::open(std::shared_ptr<Sql> sql, Clock now) {
  if (auto done = sql->batch(kSchema); !done) return std::move(done).error();
  return Store(std::move(now), std::move(sql));
}

Expected<Minted> insert_token_on(Sql& sql, std::int64_t now, const Grant& grant, bool signin) {
  const std::string tag = account_tag(grant.account);
  const auto secret = random(kTokenSecretBytes);
  std::string text(kTokenPrefix);
  text += tag;
  text += '_';
  text += form::base64url(secret);
  const auto id_bytes = random(kTokenIdBytes);

  Token t;
  t.id = hex(id_bytes);
  t.account = grant.account;
  t.kind = grant.kind;
  t.name = grant.name;
  if (grant.kind == Kind::controller) t.scopes = grant.scopes;
  if (grant.ttl) t.expires = saturating_add_seconds(now, *grant.ttl);
  t.created = now;

  auto rows = sql.query(kInsertToken,
                        {Value(t.id), blob_value(hash(text)), Value(t.account), Value(name(t.kind)),
                         Value(t.name), Value(json::to_string(t.scopes)), Value(now),
                         optional_integer_value(t.expires), Value(std::int64_t{signin ? 1 : 0})});
  if (!rows) return std::move(rows).error();
  return Minted{std::move(text), std::move(t)};
}

Expected<Value> prune_tokens_on(Sql& sql, std::int64_t now, const Grant& grant) {
  if (!valid_name(grant.name)) return StoreError("a token name is one to 128 characters");
  Value account(grant.account);
  auto rows = sql.query(kPruneTokens, {account, Value(now)});
  if (!rows) return std::move(rows).error();
  return account;
}

Expected<Minted> Store::insert(const Grant& grant, bool signin) {
  return insert_token_on(*sql_, now_(), grant, signin);
}

Expected<std::optional<Token>> Store::verify(std::string_view text) {
  const std::int64_t now = now_();
  return first_token_row(sql_->query(kVerifyToken, {blob_value(hash(text)), Value(now)}));
}

Expected<bool> Store::alive(std::string_view id) {
  const std::int64_t now = now_();
  auto rows = sql_->query(kTokenAlive, {Value(id), Value(now)});
  if (!rows) return std::move(rows).error();
  return !rows->empty();
}

Expected<std::optional<Token>> Store::token(std::string_view account, std::string_view id) {
  const std::int64_t now = now_();
  return first_token_row(sql_->query(kSelectToken, {Value(account), Value(id), Value(now)}));
}

Expected<std::vector<Token>> Store::tokens(std::string_view account) {
  const std::int64_t now = now_();
  auto rows = sql_->query(kSelectTokens, {Value(account), Value(now)});
  if (!rows) return std::move(rows).error();
  return read_tokens(*rows);
}

Expected<bool> Store::revoke(std::string_view account, std::string_view id) {
  auto rows = sql_->query(kRevokeToken, {Value(account), Value(id)});
  if (!rows) return std::move(rows).error();
  return !rows->empty();
}

Expected<Value> Store::prune(const Grant& grant) {
  return prune_tokens_on(*sql_, now_(), grant);
}

Expected<SignedIn> Store::sign_in(const Grant& grant) {
  const std::int64_t now = now_();
  std::optional<SignedIn> result;
  auto done = sql_->atomically([&](Sql& sql) -> Status {
    result.reset();
    auto account = prune_tokens_on(sql, now, grant);
    if (!account) return std::move(account).error();
    auto evicted = sql.query(kEvictSignIns, {*account, Value(kSignInTokensKept)});
    if (!evicted) return std::move(evicted).error();
    auto minted = insert_token_on(sql, now, grant, true);
    if (!minted) return std::move(minted).error();
    SignedIn out{std::move(minted->text), std::move(minted->token), {}};
    for (const Row& row : *evicted) {
      if (!row.empty() && row[0].text()) out.evicted.push_back(*row[0].text());
    }
    result = std::move(out);
    return Done{};
  });
  if (!done) return std::move(done).error();
  return std::move(*result);
}

Expected<bool> Store::has_admin() {
  const std::int64_t now = now_();
  auto rows = sql_->query(kHasAdmin, {Value(now)});
  if (!rows) return std::move(rows).error();
  for (const Row& row : *rows) {
    if (row.empty()) continue;
    const std::string* scopes = row[0].text();
    if (scopes && scopes->find("admin") != std::string::npos) return true;
  }
  return false;
}

Expected<std::optional<std::string>> Store::email_updates_question(std::string_view account) {
  const std::int64_t now = now_();
  auto rows = sql_->query(kSelectQuestion,
                          {Value(account), Value(saturating_add_seconds(now, -kQuestionLifetime))});
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return std::optional<std::string>{};
  auto email = text(rows->front(), 0);
  if (!email) return std::move(email).error();
  return std::optional<std::string>(std::move(email).value());
}

Status Store::forget_email_updates(std::string_view account) {
  auto rows = sql_->query(kForgetQuestion, {Value(account)});
  if (!rows) return std::move(rows).error();
  return Done{};
}

Status Store::expire_email_updates() {
  const std::int64_t now = now_();
  auto rows =
      sql_->query(kExpireQuestions, {Value(saturating_add_seconds(now, -kQuestionLifetime))});
  if (!rows) return std::move(rows).error();
  return Done{};
}

Expected<std::optional<std::int64_t>> Store::email_updates_deadline() {
  auto rows = sql_->query(kQuestionDeadline, std::span<const Value>{});
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return std::optional<std::int64_t>{};
  auto asked = integer(rows->front(), 0);
  if (!asked) return std::move(asked).error();
  if (!*asked) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(saturating_add_seconds(**asked, kQuestionLifetime));
}

}  // namespace vornalith::cloud
