#include "kest/desktop_source.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "peer/http_client.hpp"
#include "peer/local_client.hpp"

namespace vornalith::kest {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kClosed = "the cloud closed the connection";
constexpr std::string_view kIceFirst = "expected ICE servers first";
constexpr std::string_view kNoAnnouncement = "the local vornalith did not announce itself";
constexpr std::string_view kSignalRequest = "{\"type\":\"signal\"}\n";

asio::awaitable<Result<peer::Signaling>> local_link(std::filesystem::path config) {
  auto stream = co_await peer::local::connect(config);
  if (!stream.ok()) co_return stream.error();
  peer::local::Stream socket = std::move(stream).value();
  boost::system::error_code ec;
  auto request = asio::buffer(kSignalRequest.data(), kSignalRequest.size());
  co_await asio::async_write(socket, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(ec.message());
  co_return peer::signal::lines(std::move(socket));
}

}  // namespace

asio::awaitable<Result<std::vector<Desktop>>> cloud_desktops(std::string url, std::string token) {
  peer::cloud::Request request;
  request.url = peer::cloud::url(url, "/api/desktops");
  request.headers.emplace_back("Authorization", "Bearer " + token);
  auto answer = co_await peer::cloud::http().send(std::move(request));
  if (!answer.ok()) co_return answer.error();
  auto value = peer::cloud::check(std::move(answer).value());
  if (!value.ok()) co_return value.error();
  auto desktops = json::from_value<std::vector<Desktop>>(value.value());
  if (!desktops.ok()) co_return Error(desktops.error().text());
  co_return std::move(desktops).value();
}

asio::awaitable<Result<Link>> signal(const Source& source) {
  Result<peer::Signaling> opened = Error("");
  if (const auto* cloud = std::get_if<CloudSource>(&source)) {
    opened = co_await peer::signal::connect(cloud->url, cloud->token);
  } else {
    opened = co_await local_link(std::get<LocalSource>(source).config);
  }
  if (!opened.ok()) co_return opened.error();
  peer::Signaling link = std::move(opened).value();
  auto first = co_await link.receiver.recv();
  if (!first) co_return Error(std::string(kClosed));
  auto* servers = std::get_if<signalling::IceServers>(&*first);
  if (servers == nullptr) co_return Error(std::string(kIceFirst));
  std::vector<IceServer> ice = std::move(servers->servers);
  co_return Link{std::move(link), std::move(ice)};
}

asio::awaitable<Result<std::vector<Desktop>>> list(const Source& source) {
  if (const auto* cloud = std::get_if<CloudSource>(&source)) {
    co_return co_await cloud_desktops(cloud->url, cloud->token);
  }
  auto link = co_await signal(source);
  if (!link.ok()) co_return link.error();
  auto next = co_await link.value().signaling.receiver.recv();
  if (!next) co_return Error(std::string(kNoAnnouncement));
  auto* desktop = std::get_if<Desktop>(&*next);
  if (desktop == nullptr) co_return Error(std::string(kNoAnnouncement));
  co_return std::vector<Desktop>{std::move(*desktop)};
}

}  // namespace vornalith::kest
