// The cloud's persistent state: minted bearer tokens (kept only as SHA-256 of their text), pairing
// codes waiting to be redeemed (kept only as SHA-256 of the code) and email-updates questions.
//
// `Store` runs every statement through the `Sql` interface and reads the time from the clock it
// was opened with (whole seconds since the Unix epoch). It keeps no state in memory besides those
// two, so one `Store` is shared by every request thread; each statement runs alone on the SQL
// connection. Operations are synchronous and block while the connection is busy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cloud-core/sql.hpp"
#include "proto/json/codec.hpp"
#include "proto/records.hpp"

namespace vornalith::cloud {

// The clock of the core: whole seconds since the Unix epoch (0 before it).
using Clock = std::function<std::int64_t()>;

enum class Kind : std::uint8_t { desktop, controller };

std::string_view name(Kind kind);

// A token as every read returns it; the text it was minted with is never stored.
struct Token {
  std::string id;
  std::string account;
  Kind kind = Kind::controller;
  std::string name;
  std::vector<Scope> scopes;
  std::int64_t created = 0;
  std::optional<std::int64_t> expires;

  [[nodiscard]] bool has(Scope scope) const;

  friend bool operator==(const Token&, const Token&) = default;
};

// What a pairing code or a sign-in hands out.
struct Grant {
  std::string account;
  Kind kind = Kind::controller;
  std::string name;
  std::vector<Scope> scopes;
  std::optional<std::int64_t> ttl;
  std::optional<std::string> email;

  // The code printed at start-up for a cloud without sign-in: account "default", a controller
  // named "admin" with every scope, valid 90 days.
  static Grant admin();

  friend bool operator==(const Grant&, const Grant&) = default;
};

// A token just minted: its text, handed out once, and the stored token.
struct Minted {
  std::string text;
  Token token;
};

// A sign-in's token and the ids of the older sign-in tokens it pushed out.
struct SignedIn {
  std::string text;
  Token token;
  std::vector<std::string> evicted;
};

// A new pairing code as shown (five characters, "-", five) and when it stops being valid.
struct PairingCode {
  std::string code;
  std::int64_t expires = 0;
};

// Limits and lifetimes.
inline constexpr std::size_t kNameLimit = 128;                // characters of a token name
inline constexpr std::int64_t kQuestionLifetime = 2'592'000;  // 30 days
inline constexpr std::int64_t kAdminGrantTtl = 7'776'000;     // 90 days
inline constexpr std::int64_t kSignInTokensKept = 63;         // earlier ones, besides the new one
inline constexpr std::int64_t kCodeLifetime = 600;            // seconds
inline constexpr std::int64_t kWaitingCodesAllowed = 31;      // more than this refuses a new one
inline constexpr std::int64_t kRedeemedTokensAllowed = 256;   // this many refuses a redeem
inline constexpr std::string_view kTokenPrefix = "vlt_";
inline constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr std::size_t kCodeLength = 10;

inline constexpr std::string_view kTooManyTokens =
    "this account has too many tokens; revoke some first";
inline constexpr std::string_view kTooManyCodes =
    "this account has too many pairing codes waiting; use them or let them expire";

// The operating system's random source failed. Nothing is minted without fresh randomness: the
// operation is abandoned (the message "system randomness" has been written to standard error).
class RandomnessFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Store {
 public:
  // Creates the three tables when they are missing.
  static Expected<Store> open(std::shared_ptr<Sql> sql, Clock now);

  // Mints a token for the grant; no name check and no limit (callers enforce them).
  Expected<Minted> insert(const Grant& grant, bool signin);
  // The valid token whose text this is.
  Expected<std::optional<Token>> verify(std::string_view text);
  // Whether a valid token with this id exists, in any account.
  Expected<bool> alive(std::string_view id);
  Expected<std::optional<Token>> token(std::string_view account, std::string_view id);
  // The account's valid tokens, oldest first.
  Expected<std::vector<Token>> tokens(std::string_view account);
  // Deletes that account's token, valid or expired; whether a row went.
  Expected<bool> revoke(std::string_view account, std::string_view id);
  // Checks the grant's name, then deletes the account's expired tokens.
  Expected<Value> prune(const Grant& grant);
  // Mints a sign-in token and keeps at most 63 earlier sign-in tokens of the account. The
  // eviction and the new token commit together: a failed insert evicts nothing.
  Expected<SignedIn> sign_in(const Grant& grant);
  // Whether any valid controller token holds the admin scope.
  Expected<bool> has_admin();

  Expected<std::optional<std::string>> email_updates_question(std::string_view account);
  Status forget_email_updates(std::string_view account);
  Status expire_email_updates();
  Expected<std::optional<std::int64_t>> email_updates_deadline();

  // A new pairing code for the grant, valid 10 minutes.
  Expected<PairingCode> pairing(const Grant& grant);
  // Consumes a code as typed and mints its token; none when no valid code matches.
  Expected<std::optional<Minted>> redeem(std::string_view code);

  [[nodiscard]] std::int64_t now() const { return now_(); }
  [[nodiscard]] Sql& sql() const { return *sql_; }

 private:
  Store(Clock now, std::shared_ptr<Sql> sql) : now_(std::move(now)), sql_(std::move(sql)) {}

  Clock now_;
  std::shared_ptr<Sql> sql_;
};

// The schema that `Store::open` runs.
extern const std::string_view kSchema;

// Free helpers of the store.
bool valid_name(std::string_view name);
// First 8 bytes of SHA-256 of the account, in hexadecimal.
std::string account_tag(std::string_view account);
// First 8 bytes of SHA-256 of a, a line feed, b, in hexadecimal.
std::string question_id(std::string_view a, std::string_view b);
std::string hex(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> hash(std::string_view bytes);
// N bytes from the operating system; throws RandomnessFailure when it fails.
std::vector<std::uint8_t> random(std::size_t n);
Expected<std::string> text(const Row& row, std::size_t column);
Expected<std::optional<std::int64_t>> integer(const Row& row, std::size_t column);
// A token from a row of id, account, kind, name, scopes, created, expires.
Expected<Token> token(const Row& row);
// Store::insert and Store::prune on any Sql: the store's own, or a transaction's.
Expected<Minted> insert_token_on(Sql& sql, std::int64_t now, const Grant& grant, bool signin);
Expected<Value> prune_tokens_on(Sql& sql, std::int64_t now, const Grant& grant);

// The typed code's ASCII letters and digits, in order.
std::string normalize_code(std::string_view typed);
// SHA-256 of the normalised code in upper case.
std::vector<std::uint8_t> code_hash(std::string_view typed);

}  // namespace vornalith::cloud

namespace vornalith {

template <>
struct json::Codec<cloud::Kind> : json::UnitEnum<cloud::Kind> {
  static constexpr std::string_view kNames[] = {"desktop", "controller"};
};

template <>
struct json::Codec<cloud::Token> : json::Record<cloud::Token> {
  static constexpr std::string_view kExpecting = "struct Token";
  static constexpr json::Field kFields[] = {
      json::field<&cloud::Token::id>("id"),
      json::field<&cloud::Token::account>("account"),
      json::field<&cloud::Token::kind>("kind"),
      json::field<&cloud::Token::name>("name"),
      json::field<&cloud::Token::scopes>("scopes"),
      json::field<&cloud::Token::created>("created"),
      json::field<&cloud::Token::expires>("expires"),
  };
};

template <>
struct json::Codec<cloud::Grant> : json::Record<cloud::Grant> {
  static constexpr std::string_view kExpecting = "struct Grant";
  static constexpr json::Field kFields[] = {
      json::field<&cloud::Grant::account>("account"),
      json::field<&cloud::Grant::kind>("kind"),
      json::field<&cloud::Grant::name>("name"),
      json::field<&cloud::Grant::scopes>("scopes", json::kDefault),
      json::field<&cloud::Grant::ttl>("ttl", json::kDefault),
      json::field<&cloud::Grant::email>("email", json::kOmitWhenAbsent | json::kDefault),
  };
};

}  // namespace vornalith
