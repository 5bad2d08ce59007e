// Pairing codes: short single-use codes typed by hand on a new device, stored only as SHA-256.
#include <cctype>

#include "cloud-core/token_store.hpp"

namespace vornalith::cloud {

namespace {

const std::string kDropExpiredCodes = "delete from pairings where expires <= ?";
const std::string kCountCodes =
    "select count(*) from pairings where json_extract(grant_json, '$.account') = ?";
const std::string kStoreCode = "insert into pairings (hash, grant_json, expires) values (?, ?, ?)";
const std::string kConsumeCode =
    "delete from pairings where hash = ? and expires > ? returning grant_json, expires";
const std::string kCountTokens = "select count(*) from tokens where account = ? and signin = 0";

// The first value of the first row, when it is an integer.
std::optional<std::int64_t> first_count(const Rows& rows) {
  if (rows.empty() || rows.front().empty()) return std::nullopt;
  const std::int64_t* i = rows.front().front().integer();
  return i ? std::optional<std::int64_t>(*i) : std::nullopt;
}

}  // namespace

std::string normalize_code(std::string_view typed) {
  std::string out;
  out.reserve(typed.size());
  for (char c : typed) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalnum(u)) out += c;
  }
  return out;
}

std::vector<std::uint8_t> code_hash(std::string_view typed) {
  std::string code = normalize_code(typed);
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return hash(code);
}

Expected<PairingCode> Store::pairing(const Grant& grant) {
  if (!valid_name(grant.name)) return StoreError("a pairing name is one to 128 characters");
  // byte % 31 favours the first eight characters slightly; the code's strength is its
  // ten-minute life and single use, not a perfectly even draw.
  const auto bytes = random(kCodeLength);
  std::string code;
  code.reserve(kCodeLength);
  for (std::uint8_t b : bytes)
    code += kCodeAlphabet[b % kCodeAlphabet.size()];

  const std::int64_t now = now_();
  if (auto dropped = sql_->query(kDropExpiredCodes, {Value(now)}); !dropped) {
    return std::move(dropped).error();
  }
  auto count = sql_->query(kCountCodes, {Value(grant.account)});
  if (!count) return std::move(count).error();
  if (auto n = first_count(*count); n && *n > kWaitingCodesAllowed) {
    return StoreError::limit(kTooManyCodes);
  }
  const std::int64_t expires = now + kCodeLifetime;
  auto stored = sql_->query(
      kStoreCode, {Value(Value::Blob(hash(code))), Value(json::to_string(grant)), Value(expires)});
  if (!stored) return std::move(stored).error();
  return PairingCode{code.substr(0, 5) + "-" + code.substr(5), expires};
}

Expected<std::optional<Minted>> Store::redeem(std::string_view typed) {
  Value code_key(Value::Blob(code_hash(typed)));
  const std::int64_t now = now_();
  // One transaction consumes the code and mints its token: a refusal, or a crash before the
  // commit, leaves the code as it was, and two redeems at once can never both receive it.
  std::optional<Minted> result;
  // A stored grant that cannot be read never will be: its code is consumed all the same.
  std::optional<StoreError> unreadable;
  auto done = sql_->atomically([&](Sql& sql) -> Status {
    result.reset();
    unreadable.reset();
    auto consumed = sql.query(kConsumeCode, {code_key, Value(now)});
    if (!consumed) return std::move(consumed).error();
    if (consumed->empty()) return Done{};
    auto grant_text = text(consumed->front(), 0);
    if (!grant_text) {
      unreadable = std::move(grant_text).error();
      return Done{};
    }
    auto grant = json::from_text<Grant>(*grant_text);
    if (!grant) {
      unreadable = StoreError(Error("a stored pairing", {grant.error().text()}));
      return Done{};
    }
    auto account = prune_tokens_on(sql, now, *grant);
    if (!account) return std::move(account).error();
    auto count = sql.query(kCountTokens, {*account});
    if (!count) return std::move(count).error();
    if (auto n = first_count(*count); n && *n >= kRedeemedTokensAllowed) {
      return StoreError::limit(kTooManyTokens);
    }
    auto minted = insert_token_on(sql, now, *grant, false);
    if (!minted) return std::move(minted).error();
    result = std::move(minted).value();
    return Done{};
  });
  if (!done) return std::move(done).error();
  if (unreadable) return std::move(*unreadable);
  return result;
}

}  // namespace vornalith::cloud
