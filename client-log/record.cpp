#include "client-log/record.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>

#include "proto/json/writer.hpp"

namespace vornalith::client_log {
namespace {

constexpr std::array<std::string_view, 8> kReservedKeys{"t",     "msg",    "level",   "scope",
                                                        "flags", "source", "version", "session"};

constexpr std::array<std::string_view, 12> kPrivateParts{
    "token",  "secret",  "passw",   "cookie",     "authorization", "credential",
    "apikey", "api-key", "api_key", "privatekey", "private-key",   "private_key"};

constexpr std::array<std::string_view, 32> kPrivateNames{
    "auth",   "header",    "headers", "content",  "contents",   "text",      "body",    "bodies",
    "prompt", "prompts",   "message", "messages", "completion", "response",  "request", "payload",
    "data",   "document",  "html",    "markdown", "latex",      "input",     "output",  "value",
    "values", "selection", "diff",    "patch",    "stdout",     "clipboard", "email",   "query"};

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Value clean_error(const Value& value) {
  Value::Object out;
  if (!is_object(value)) {
    const std::string text = is_string(value) ? value.string() : value.to_string();
    out.emplace("message", record::redact(text, record::kErrorMessageLimit));
    out.emplace("name", "Error");
    return Value(std::move(out));
  }
  const Value* name = value.find("name");
  const Value* message = value.find("message");
  const Value* code = value.find("code");
  out.emplace("name", record::redact(name && is_string(*name) && !name->string().empty()
                                         ? std::string_view(name->string())
                                         : std::string_view("Error"),
                                     record::kErrorNameLimit));
  out.emplace("message", record::redact(message && is_string(*message) ? message->string() : "",
                                        record::kErrorMessageLimit));
  if (code && code->is_number()) {
    out.emplace("code", *code);
  } else if (code && is_string(*code)) {
    out.emplace("code", record::redact(code->string(), record::kErrorCodeLimit));
  }
  std::string stack;
  bool any = false;
  const Value* level = &value;
  for (std::size_t depth = 0; level && depth < record::kCauseLevels; ++depth) {
    std::optional<std::string> text;
    const Value* level_stack = level->find("stack");
    const Value* level_message = level->find("message");
    if (level_stack && is_string(*level_stack)) {
      text = level_stack->string();
    } else if (level_message && is_string(*level_message)) {
      const Value* level_name = level->find("name");
      text = (level_name && is_string(*level_name) ? level_name->string() : "Error") + ": " +
             level_message->string();
    } else if (is_string(*level)) {
      text = level->string();
    }
    if (text) {
      if (any) stack += '\n';
      if (depth > 0) stack += "Caused by: ";
      stack += *text;
      any = true;
    }
    level = level->find("cause");
  }
  if (any) out.emplace("stack", record::redact(stack, record::kErrorStackLimit));
  return Value(std::move(out));
}

void append_two(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

struct Utc {
  std::tm tm{};
  unsigned millis = 0;
};

Utc utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = duration_cast<milliseconds>(t.time_since_epoch()).count();
  Utc out;
  if (since <= 0) {
    const std::time_t zero = 0;
    gmtime_r(&zero, &out.tm);
    return out;
  }
  const std::time_t secs = static_cast<std::time_t>(since / 1000);
  out.millis = static_cast<unsigned>(since % 1000);
  gmtime_r(&secs, &out.tm);
  return out;
}

std::string date_and_time(const Utc& u, char time_separator) {
  char year[16];
  std::snprintf(year, sizeof year, "%04d", u.tm.tm_year + 1900);
  std::string out = year;
  out += '-';
  append_two(out, static_cast<unsigned>(u.tm.tm_mon + 1));
  out += '-';
  append_two(out, static_cast<unsigned>(u.tm.tm_mday));
  out += 'T';
  append_two(out, static_cast<unsigned>(u.tm.tm_hour));
  out += time_separator;
  append_two(out, static_cast<unsigned>(u.tm.tm_min));
  out += time_separator;
  append_two(out, static_cast<unsigned>(u.tm.tm_sec));
  return out;
}

}  // namespace

namespace detail {

std::string_view checked_scope(std::string_view scope) {
  if (scope.empty() || scope.size() > record::kScopeBytes || !ascii_alnum(scope[0])) return "app";
  for (char c : scope.substr(1))
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return "app";
  return scope;
}

bool is_private_key(std::string_view key) {
  const std::string lower = ascii_lower(key);
  for (std::string_view part : kPrivateParts)
    if (lower.find(part) != std::string::npos) return true;
  for (std::string_view name : kPrivateNames)
    if (lower == name) return true;
  return false;
}

std::optional<Value> sanitize_primitive(const Value& value) {
  if (is_string(value)) return Value(record::redact(value.string(), record::kStringLimit));
  if (value.is_null() || (value.kind() == Value::Kind::boolean) || value.is_number()) return value;
  return std::nullopt;
}

std::optional<Value> sanitize(std::string_view key, const Value& value) {
  if (value.is_null()) return std::nullopt;
  for (std::string_view reserved : kReservedKeys)
    if (key == reserved) return std::nullopt;
  if (is_private_key(key)) return std::nullopt;
  if (key == "error") return clean_error(value);
  if (is_array(value)) {
    const auto& items = value.array();
    Value::Array out;
    for (std::size_t i = 0; i < items.size() && i < record::kArrayItems; ++i)
      if (auto item = sanitize_primitive(items[i])) out.push_back(std::move(*item));
    if (items.size() > record::kArrayItems)
      out.emplace_back("+" + std::to_string(items.size() - record::kArrayItems) + " items");
    return Value(std::move(out));
  }
  if (is_object(value)) return std::nullopt;
  if (is_string(value)) return Value(record::redact(value.string(), record::kStringLimit));
  return value;
}

std::string mask_numbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto in_run = [](char c) { return ascii_alnum(c) || c == '-' || c == '_'; };
    if (!in_run(text[i])) {
      out += text[i++];
      continue;
    }
    const std::size_t start = i;
    bool digit = false;
    for (; i < text.size() && in_run(text[i]); ++i)
      digit |= text[i] >= '0' && text[i] <= '9';
    if (digit) {
      out += '#';
    } else {
      out.append(text, start, i - start);
    }
  }
  return out;
}

}  // namespace detail

namespace record {

Record record_at(std::chrono::system_clock::time_point now, Level level, std::string_view scope,
                 std::string_view message, std::string_view source, Value::Object fields,
                 std::string_view version, std::string_view session) {
  const std::string_view kept_scope = detail::checked_scope(scope);
  const std::string msg = redact(message, kMessageLimit);
  Value::Object kept;
  for (auto& [key, value] : fields)
    if (auto clean = detail::sanitize(key, value)) kept.emplace(key, std::move(*clean));

  Record out;
  if (level == kCritical) {
    std::string name, error_message;
    if (const auto it = kept.find("error"); it != kept.end()) {
      if (const Value* n = it->second.find("name"); n && is_string(*n)) name = n->string();
      if (const Value* m = it->second.find("message"); m && is_string(*m))
        error_message = m->string();
    }
    out.key = std::string(kept_scope) + "\n" + msg + "\n" + name + "\n" +
              detail::mask_numbers(error_message);
  }

  std::string& line = out.line;
  line.reserve(160 + msg.size() + source.size());
  line += "{\"t\":\"";
  line += time_stamp(now);
  line += "\",\"level\":";
  line += std::to_string(level);
  line += ",\"msg\":";
  json::append_string(line, msg);
  line += ",\"scope\":";
  json::append_string(line, kept_scope);
  line += ",\"source\":";
  json::append_string(line, redact(source, kSourceLimit));
  line += ",\"version\":";
  json::append_string(line, version);
  line += ",\"session\":";
  json::append_string(line, session);
  for (const auto& [key, value] : kept) {
    line += ',';
    json::append_string(line, key);
    line += ':';
    json::Writer writer(line);
    json::write_value(writer, value);
  }
  line += "}\n";
  return out;
}

Record record(Level level, std::string_view scope, std::string_view message,
              std::string_view source, Value::Object fields, std::string_view version,
              std::string_view session) {
  return record_at(std::chrono::system_clock::now(), level, scope, message, source,
                   std::move(fields), version, session);
}

Value error_value(std::string_view name, const Error& error) {
  std::string stack = std::string(name) + ": " + error.message();
  for (const auto& cause : error.causes())
    stack += "\nCaused by: " + cause;
  return object({{"message", error.message()}, {"name", name}, {"stack", stack}});
}

std::string id() {
  static std::atomic<std::uint64_t> calls{0};
  const std::uint64_t n = calls.fetch_add(1, std::memory_order_relaxed) + 1;
  std::array<std::uint64_t, 2> halves{};
  if (getrandom(halves.data(), sizeof halves, 0) != static_cast<ssize_t>(sizeof halves)) {
    // Without the random source, the clock and the process id still separate processes.
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    halves = {static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(getpid())};
  }
  // The counter keeps two calls of one process apart even if the random source repeated itself.
  halves[1] ^= n * 0x9E3779B97F4A7C15ull;
  char out[33];
  std::snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(halves[0]),
                static_cast<unsigned long long>(halves[1]));
  return out;
}

std::string time_stamp(std::chrono::system_clock::time_point t) {
  const Utc u = utc(t);
  std::string out = date_and_time(u, ':');
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03uZ", u.millis);
  return out + ms;
}

std::string file_stamp(std::chrono::system_clock::time_point t) {
  return date_and_time(utc(t), '-') + "Z";
}

}  // namespace record
}  // namespace vornalith::client_log
