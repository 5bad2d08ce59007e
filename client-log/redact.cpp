#include "client-log/redact.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "client-log/detail/utf8.hpp"

namespace vornalith::client_log {
namespace {

struct Rule {
  const char* pattern;
  const char* rewrite;
};

// Character classes spell out ASCII whitespace because RE2's \s leaves out the vertical tab.
#define WS "\\t\\n\\v\\f\\r "

// Literal words are the only case-insensitive parts, and the patterns run in Latin-1 mode, so case
// folding never reaches beyond ASCII (no Kelvin sign for "k", no long s for "s").
//
// Beyond the common rules come the secrets this system writes itself: an Authorization header of
// any scheme, quoted credentials of several words, TURN credentials and the ICE password of a
// session description (also inside JSON, where its line ends are escaped).
#define CREDENTIAL_NAMES                                                                      \
  "token|secret|passw(?:or)?d|api[-_]?key|access[-_]?key|client[-_]?secret|signature|cookie|" \
  "credentials?"
constexpr std::array<Rule, 13> kRules{{
    {"\\b((?i:bearer|basic))[" WS "]+[A-Za-z0-9._~+/=-]+", "\\1 [redacted]"},
    {"\\b((?i:(?:proxy-)?authorization)[\"']?[" WS "]*[=:][" WS "]*[\"']?"
     "(?:(?i:bearer|basic|digest|negotiate|ntlm|hoba|mutual|vapid|scram-sha-1|scram-sha-256|"
     "aws4-hmac-sha256|token|dpop|gnap|privatetoken|concealed)[" WS "]+)?)[^" WS "\"',;}]+",
     "\\1[redacted]"},
    {"\\beyJ[A-Za-z0-9_-]{6,}\\.[A-Za-z0-9_-]{6,}\\.[A-Za-z0-9_-]{6,}", "[jwt]"},
    {"\\b(?:sk|pk|rk|ghp|gho|ghs|ghu|github_pat|xox[abpr])[-_][A-Za-z0-9_-]{12,}", "[key]"},
    {"((?i:" CREDENTIAL_NAMES ")[\"']?[" WS "]*[=:][" WS "]*)\"(?:[^\"\\\\]|\\\\.)*\"",
     "\\1\"[redacted]\""},
    {"((?i:" CREDENTIAL_NAMES ")[\"']?[" WS "]*[=:][" WS "]*[\"']?)[^" WS "\"'&,;}]+",
     "\\1[redacted]"},
    {"((?i:ice[-_]pwd)[\"']?[" WS "]*[=:][" WS "]*[\"']?)[^" WS "\"'&,;}\\\\]+", "\\1[redacted]"},
    {"([?&](?i:code|state|sig|session)=)[^" WS "\"'&#]+", "\\1[redacted]"},
    {"\\b((?i:http|https|ws|wss))://([^" WS "/?#\"'@]+@)?([^" WS "?#\"']+)[?#][^" WS "\"')]*",
     "\\1://\\3?[redacted]"},
    {"\\b((?i:http|https|ws|wss))://[^" WS "/?#\"'@]+@", "\\1://[redacted]@"},
    {"[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\\.[A-Za-z0-9-]+)*\\.[A-Za-z]{2,}", "[email]"},
    {"/(?:Users|home)/[^/" WS "\"']+", "~"},
    {"[A-Za-z]:\\\\(?i:users)\\\\[^\\\\" WS "\"']+", "~"},
}};

#undef CREDENTIAL_NAMES
#undef WS

// A process whose fixed patterns do not compile is broken beyond logging about it.
[[noreturn]] void patterns_invalid() {
  std::fputs("client log patterns are valid\n", stderr);
  std::abort();
}

RE2::Options rule_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

struct CompiledRules {
  std::array<std::unique_ptr<RE2>, kRules.size()> each;
  // All rules in one automaton: most texts match none of them, and then one scan settles it.
  std::unique_ptr<RE2::Set> any;
};

const CompiledRules& compiled_rules() {
  static const auto rules = [] {
    CompiledRules out;
    out.any = std::make_unique<RE2::Set>(rule_options(), RE2::UNANCHORED);
    for (std::size_t i = 0; i < kRules.size(); ++i) {
      out.each[i] = std::make_unique<RE2>(kRules[i].pattern, rule_options());
      if (!out.each[i]->ok() || out.any->Add(kRules[i].pattern, nullptr) < 0) patterns_invalid();
    }
    if (!out.any->Compile()) patterns_invalid();
    return out;
  }();
  return rules;
}

constexpr std::string_view kBackendPrefix = "[CONVEX ";
constexpr std::string_view kRequestId = " [Request ID: ";

bool is_upper_or_question(char c) {
  return (c >= 'A' && c <= 'Z') || c == '?';
}

// Finds the first of `stops` at or after `from`, remembering the answer so that repeated searches
// from increasing positions cost one walk of the text in all.
class NextStop {
 public:
  NextStop(std::string_view text, std::string_view stops) : text_(text), stops_(stops) {}
  std::size_t from(std::size_t pos) {
    if (found_ == kUnset || found_ < pos) {
      found_ = text_.find_first_of(stops_, pos);
      if (found_ == std::string_view::npos) found_ = text_.size();
    }
    return found_;
  }

 private:
  static constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
  std::string_view text_;
  std::string_view stops_;
  std::size_t found_ = kUnset;
};

// Length of the prefix "[CONVEX X(...)]" with its optional " [Request ID: ...]" at `pos`, or 0.
std::size_t backend_prefix(std::string_view text, std::size_t pos, NextStop& paren,
                           NextStop& bracket) {
  if (text.compare(pos, kBackendPrefix.size(), kBackendPrefix) != 0) return 0;
  std::size_t i = pos + kBackendPrefix.size();
  const std::size_t kind = i;
  while (i < text.size() && is_upper_or_question(text[i]))
    ++i;
  if (i == kind || i >= text.size() || text[i] != '(') return 0;
  i = paren.from(i + 1);
  if (text.compare(i, 2, ")]") != 0) return 0;
  i += 2;
  if (text.compare(i, kRequestId.size(), kRequestId) == 0) {
    const std::size_t id = i + kRequestId.size();
    const std::size_t end = bracket.from(id);
    if (end > id && end < text.size() && text[end] == ']') i = end + 1;
  }
  return i - pos;
}

// Position of the next "\n" followed by one or more spaces and "at " at or after `pos`.
std::size_t next_stack_line(std::string_view text, std::size_t pos) {
  while (true) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return text.size();
    std::size_t i = nl + 1;
    while (i < text.size() && text[i] == ' ')
      ++i;
    if (i > nl + 1 && text.compare(i, 3, "at ") == 0) return nl;
    pos = nl + 1;
  }
}

// Length of "Object:" or "Value:" after spaces and tabs at `pos`, or 0.
std::size_t label_line(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  for (std::string_view label : {std::string_view("Object:"), std::string_view("Value:")})
    if (text.compare(i, label.size(), label) == 0) return i + label.size() - pos;
  return 0;
}

}  // namespace

namespace detail {

std::string drop_backend_noise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  NextStop paren(text, ")\n");
  NextStop bracket(text, "]\n");
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A label line starts at the text's start (without a newline) or at a newline.
    const bool line_start = pos == 0 || text[pos] == '\n';
    if (text[pos] == '[') {
      if (const std::size_t n = backend_prefix(text, pos, paren, bracket)) {
        out.append(text, copied, pos + n - copied);
        pos = next_stack_line(text, pos + n);
        copied = pos;
        continue;
      }
    } else if (line_start) {
      const std::size_t start = text[pos] == '\n' ? pos + 1 : pos;
      if (const std::size_t n = label_line(text, start)) {
        out.append(text, copied, start + n - copied);
        pos = text.find('\n', start + n);
        if (pos == std::string_view::npos) pos = text.size();
        copied = pos;
        continue;
      }
    }
    ++pos;
  }
  out.append(text, copied, text.size() - copied);
  return out;
}

std::string apply_redactions(std::string text) {
  const auto& rules = compiled_rules();
  // When no rule matches the text, no rule changes it, so no later rule can match either.
  if (!rules.any->Match(text, nullptr)) return text;
  for (std::size_t i = 0; i < kRules.size(); ++i)
    RE2::GlobalReplace(&text, *rules.each[i], kRules[i].rewrite);
  return text;
}

}  // namespace detail

namespace record {

std::string cut(std::string text, std::size_t limit) {
  const std::size_t count = detail::utf8_length(text);
  if (count <= limit) return text;
  const std::string suffix = " [+" + std::to_string(count - limit) + " chars]";
  const std::size_t keep = suffix.size() > limit ? 0 : limit - suffix.size();
  text.resize(detail::utf8_prefix(text, keep));
  text += suffix;
  return text;
}

std::string redact(std::string_view text, std::size_t limit) {
  std::string valid = detail::valid_utf8(text);
  return cut(detail::apply_redactions(detail::drop_backend_noise(valid)), limit);
}

}  // namespace record
}  // namespace vornalith::client_log
