#include "client/local_ask.hpp"

#include <string>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "peer/local_client.hpp"
#include "rt/select.hpp"

namespace vornalith::client::local {

namespace asio = boost::asio;

namespace {

// Reads up to and including the first line feed, or to the end of the stream.
asio::awaitable<boost::system::error_code> read_line(peer::local::Stream& stream,
                                                     std::string& line) {
  boost::system::error_code ec;
  co_await asio::async_read_until(stream, asio::dynamic_buffer(line), '\n',
                                  asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

template <class T>
asio::awaitable<Result<T>> ask(std::filesystem::path config, Ask request, AskOptions options) {
  auto connected = co_await peer::local::connect(config);
  if (!connected.ok()) co_return connected.error();
  peer::local::Stream stream = std::move(connected).value();

  std::string text = json::to_string(request);
  text.push_back('\n');
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(text),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(ec.message());

  std::string line;
  try {
    ec = co_await rt::with_timeout(read_line(stream, line), options.reply_time_limit);
  } catch (const boost::system::system_error& e) {
    co_return Error(e.code().message()).context("the running vornalith did not answer");
  }
  // The time limit cancels the read, which then ends with operation_aborted instead of throwing.
  if (ec == asio::error::operation_aborted) {
    co_return Error(ec.message()).context("the running vornalith did not answer");
  }
  if (ec && ec != asio::error::eof) co_return Error(ec.message());
  if (line.empty()) co_return Error("the running vornalith closed the connection, perhaps exiting");

  auto value = json::parse(line);
  if (!value.ok()) co_return Error(value.error().text());
  if (const json::Value* error = value->find("error");
      error != nullptr && error->kind() == json::Value::Kind::string) {
    co_return Error("the running vornalith: " + error->string());
  }
  auto record = json::from_value<T>(*value);
  if (!record.ok()) co_return Error(record.error().text());
  co_return std::move(record).value();
}

}  // namespace

asio::awaitable<Result<Status>> status(std::filesystem::path config, AskOptions options) {
  return ask<Status>(std::move(config), ask::Status{}, options);
}

asio::awaitable<Result<vornalith::Doctor>> doctor(std::filesystem::path config, bool input,
                                                  AskOptions options) {
  return ask<vornalith::Doctor>(std::move(config), ask::Doctor{input}, options);
}

}  // namespace vornalith::client::local
