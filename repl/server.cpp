#include "repl/server.hpp"

#include <string_view>
#include <utility>

#include "proto/json/codec.hpp"
#include "proto/json/utf8.hpp"
#include "repl/line_reader.hpp"

namespace vornalith::repl::server {

namespace asio = boost::asio;
using Object = json::Value::Object;

namespace {

constexpr int kParseError = -32700;
constexpr int kMethodNotFound = -32601;
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kLineTooLong = "input line exceeds 32 MiB";

json::Value error_result(std::string text) {
  Object result;
  result.emplace("content", json::Value::Array{text_item(std::move(text))});
  result.emplace("isError", true);
  return result;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\v\f";
  auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

void put(std::FILE* out, const json::Value& value) {
  std::string line = value.to_string();
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

json::Value rpc_error(json::Value id, int code, std::string message) {
  Object error;
  error.emplace("code", code);
  error.emplace("message", std::move(message));
  Object response;
  response.emplace("error", std::move(error));
  response.emplace("id", std::move(id));
  response.emplace("jsonrpc", "2.0");
  return response;
}

json::Value rpc_result(json::Value id, json::Value result) {
  Object response;
  response.emplace("id", std::move(id));
  response.emplace("jsonrpc", "2.0");
  response.emplace("result", std::move(result));
  return response;
}

json::Value tool_list(const Config& config) {
  Object code;
  code.emplace("type", "string");
  code.emplace("minLength", 1);
  code.emplace("maxLength", kMaxCodeBytes);
  Object timeout;
  timeout.emplace("type", "integer");
  timeout.emplace("minimum", 1);
  timeout.emplace("maximum", kMaxTimeoutMs);
  timeout.emplace("default", kDefaultTimeoutMs);
  Object properties;
  properties.emplace("code", std::move(code));
  properties.emplace("timeoutMs", std::move(timeout));
  Object repl_schema;
  repl_schema.emplace("type", "object");
  repl_schema.emplace("properties", std::move(properties));
  repl_schema.emplace("required", json::Value::Array{"code"});
  repl_schema.emplace("additionalProperties", false);
  Object repl_tool;
  repl_tool.emplace("name", config.name + "_repl");
  repl_tool.emplace("description", config.instructions);
  repl_tool.emplace("inputSchema", std::move(repl_schema));

  Object reset_schema;
  reset_schema.emplace("type", "object");
  reset_schema.emplace("properties", Object{});
  reset_schema.emplace("additionalProperties", false);
  Object reset_tool;
  reset_tool.emplace("name", config.name + "_reset");
  reset_tool.emplace("description", "Clear JavaScript state. " + config.reset_note);
  reset_tool.emplace("inputSchema", std::move(reset_schema));

  Object list;
  list.emplace("tools", json::Value::Array{std::move(repl_tool), std::move(reset_tool)});
  return list;
}

json::Value initialize_result(const Config& config) {
  Object capabilities;
  capabilities.emplace("tools", Object{});
  Object info;
  info.emplace("name", config.name);
  info.emplace("version", config.version);
  Object result;
  result.emplace("protocolVersion", std::string(kProtocolVersion));
  result.emplace("capabilities", std::move(capabilities));
  result.emplace("serverInfo", std::move(info));
  result.emplace("instructions", config.instructions);
  return result;
}

const json::Value* member(const json::Value& object, std::string_view key, json::Value::Kind kind) {
  const json::Value* found = object.find(key);
  if (found == nullptr || found->kind() != kind) return nullptr;
  return found;
}

}  // namespace

asio::awaitable<void> reset(Slot& slot) {
  if (!slot) co_return;
  std::unique_ptr<Repl> repl = std::move(*slot);
  slot.reset();
  co_await repl->close();
}

asio::awaitable<json::Value> run(Slot& slot, const json::Value& arguments, const Factory& factory) {
  const json::Value* code = arguments.find("code");
  if (code == nullptr || code->kind() != json::Value::Kind::string)
    co_return error_result("code must be a string");
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  if (const json::Value* timeout = arguments.find("timeoutMs"); timeout != nullptr) {
    // Only an integer written without sign, fraction or exponent reads as unsigned.
    if (timeout->kind() != json::Value::Kind::u64)
      co_return error_result("timeoutMs must be a positive integer");
    timeout_ms = timeout->u64();
  }
  if (!slot) {
    auto made = co_await factory();
    if (!made.ok()) co_return error_result(made.error().joined());
    slot.emplace(std::move(made).value());
  }
  json::Value result = co_await (*slot)->execute(code->string(), timeout_ms);
  const json::Value* reset_mark = result.find("reset");
  const bool again = reset_mark != nullptr && reset_mark->kind() == json::Value::Kind::boolean &&
                     reset_mark->boolean();
  result.object().erase("reset");
  if (again) co_await reset(slot);
  co_return result;
}

asio::awaitable<std::optional<json::Value>> answer_mcp(Slot& slot, const json::Value& message,
                                                       const Config& config,
                                                       const Factory& factory) {
  if (message.kind() != json::Value::Kind::object) co_return std::nullopt;
  const json::Value* id = message.find("id");
  if (id == nullptr) co_return std::nullopt;
  const json::Value* method_value = member(message, "method", json::Value::Kind::string);
  const std::string method = method_value != nullptr ? method_value->string() : std::string();
  static const json::Value kNoParams;
  const json::Value* params = member(message, "params", json::Value::Kind::object);
  if (params == nullptr) params = &kNoParams;

  if (method == "initialize") co_return rpc_result(*id, initialize_result(config));
  if (method == "ping") co_return rpc_result(*id, Object{});
  if (method == "tools/list") co_return rpc_result(*id, tool_list(config));
  if (method != "tools/call") co_return rpc_error(*id, kMethodNotFound, "Method not found");

  const json::Value* name = member(*params, "name", json::Value::Kind::string);
  if (name != nullptr && name->string() == config.name + "_repl") {
    static const json::Value kNoArguments;
    const json::Value* arguments = params->find("arguments");
    json::Value result = co_await run(slot, arguments ? *arguments : kNoArguments, factory);
    co_return rpc_result(*id, std::move(result));
  }
  if (name != nullptr && name->string() == config.name + "_reset") {
    co_await reset(slot);
    Object cleared;
    cleared.emplace("content", json::Value::Array{text_item("REPL cleared.")});
    co_return rpc_result(*id, std::move(cleared));
  }
  co_return rpc_result(*id, error_result("Unknown tool"));
}

asio::awaitable<std::optional<Error>> serve(Factory factory, Config config, Mode mode,
                                            Streams streams) {
  Slot slot;
  LineReader reader(streams.in);
  std::optional<Error> failure;
  for (;;) {
    InputLine line = co_await reader.next();
    if (line.kind == InputLine::Kind::end) break;
    if (line.kind == InputLine::Kind::failed) {
      failure = line.error;
      break;
    }
    if (line.kind == InputLine::Kind::too_long) {
      put(streams.out, mode == Mode::line ? error_result(std::string(kLineTooLong))
                                          : rpc_error(nullptr, kParseError, "Invalid JSON"));
      continue;
    }
    if (!utf8::valid(line.text)) {
      put(streams.out, mode == Mode::line ? error_result(std::string(kNotUtf8))
                                          : rpc_error(nullptr, kParseError, "Invalid JSON"));
      continue;
    }
    std::string_view trimmed = trim(line.text);
    if (trimmed.empty()) continue;
    if (mode == Mode::line) {
      if (trimmed == "exit" || trimmed == "quit") break;
      auto parsed = json::parse(line.text);
      json::Value arguments;
      if (parsed.ok() && parsed.value().kind() == json::Value::Kind::object) {
        arguments = std::move(parsed).value();
      } else {
        Object cell;
        cell.emplace("code", std::move(line.text));
        arguments = std::move(cell);
      }
      json::Value result = co_await run(slot, arguments, factory);
      put(streams.out, result);
      continue;
    }
    auto parsed = json::parse(line.text);
    if (!parsed.ok()) {
      put(streams.out, rpc_error(nullptr, kParseError, "Invalid JSON"));
      continue;
    }
    auto response = co_await answer_mcp(slot, parsed.value(), config, factory);
    if (response) put(streams.out, *response);
  }
  co_await reset(slot);
  co_return failure;
}

}  // namespace vornalith::repl::server
