#include "cloud/program.hpp"

#include <sys/resource.h>
#include <CLI/CLI.hpp>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <regex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "cloud-core/cloud.hpp"
#include "cloud-core/oidc.hpp"
#include "cloud-core/web.hpp"
#include "cloud/http_adapter.hpp"
#include "cloud/http_front.hpp"
#include "cloud/sqlite.hpp"
#include "cloud/turn_listeners.hpp"
#include "rt/runtime.hpp"

namespace vornalith::cloud {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void log_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// An IPv4 address and port, or a bracketed IPv6 address and port; no host names.
std::optional<tcp::endpoint> parse_listen(const std::string& text) {
  std::string host, port;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec || (text.starts_with('[') != ip.is_v6())) return std::nullopt;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long n = std::stoul(port);
  if (n > 65535) return std::nullopt;
  return tcp::endpoint(ip, static_cast<std::uint16_t>(n));
}

std::string endpoint_text(const tcp::endpoint& at) {
  std::string ip = at.address().to_string();
  if (at.address().is_v6()) ip = "[" + ip + "]";
  return ip + ":" + std::to_string(at.port());
}

const CLI::Validator kAbsoluteUrl(
    [](std::string& value) -> std::string {
      static const std::regex scheme("^[A-Za-z][A-Za-z0-9+.-]*:.*");
      if (!std::regex_match(value, scheme)) return "relative URL without a base";
      return {};
    },
    "URL");

const CLI::Validator kSocketAddress(
    [](std::string& value) -> std::string {
      return parse_listen(value) ? std::string() : "invalid socket address syntax";
    },
    "LISTEN");

const CLI::Validator kIpAddress(
    [](std::string& value) -> std::string {
      boost::system::error_code ec;
      (void)asio::ip::make_address(value, ec);
      return ec ? "invalid IP address syntax" : std::string();
    },
    "TURN_IP");

// Open files the program asks for: its connections, the relay's and the store's, with room.
constexpr rlim_t kOpenFilesWanted = 65536;

// Raises the soft limit of open files towards kOpenFilesWanted, as far as the hard limit allows:
// the default soft limit (often 1,024) is far below the front's and the relay's connection caps.
void raise_open_files() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  rlim_t wanted = files.rlim_max == RLIM_INFINITY ? kOpenFilesWanted
                                                  : std::min(files.rlim_max, kOpenFilesWanted);
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
    files.rlim_cur = wanted;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
}

struct Started {
  int status = 0;
};

Error store_error(const StoreError& e) {
  return e.error();
}

// The relay's public IP: `--turn-ip`, else the URL's host resolved, its first IPv4 address
// preferred (the relay listens on IPv4 only).
asio::awaitable<Result<asio::ip::address>> public_address(const Args& args,
                                                          const std::string& host) {
  if (args.turn_ip) co_return asio::ip::make_address(*args.turn_ip);
  std::string name = host;
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto found =
      co_await resolver.async_resolve(name, "0", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(ec.message());
  std::optional<asio::ip::address> first;
  for (const auto& entry : found) {
    if (entry.endpoint().address().is_v4()) co_return entry.endpoint().address();
    if (!first) first = entry.endpoint().address();
  }
  if (!first) co_return Error("resolve the URL's host");
  co_return *first;
}

asio::awaitable<int> start(Args args) {
  auto executor = co_await asio::this_coro::executor;
  auto fail = [](const Error& error) {
    std::fputs(error.exit_text().c_str(), stderr);
    return 1;
  };

  auto url = PublicUrl::parse(args.url);
  if (!url.ok() || url.value().host().empty()) co_return fail(Error("the URL needs a host"));
  std::string host = url.value().host();

  // Held until the program ends: a second cloud on this store would serve tokens this one revoked.
  auto store_lock = StoreLock::take(args.data);
  if (!store_lock.ok()) co_return fail(store_error(store_lock.error()));

  auto address = co_await public_address(args, host);
  if (!address.ok()) co_return fail(address.error());

  std::optional<turn::TlsSettings> tls;
  if (args.turn_tls_port)
    tls = turn::TlsSettings{*args.turn_tls_port, *args.turn_tls_certificate, *args.turn_tls_key};
  auto relay = turn::start_relay(executor, host, address.value(), args.turn_port, tls);
  if (!relay.ok()) co_return fail(relay.error());
  std::shared_ptr<turn::Turn> turn = relay.value();

  std::shared_ptr<Http> http = std::make_shared<HttpAdapter>();

  std::shared_ptr<SignInProvider> sign_in;
  if (args.workos_client_id) {
    sign_in = std::shared_ptr<Oidc>(Oidc::authkit(*args.workos_client_id, http));
  } else if (args.oidc_issuer) {
    sign_in = std::make_shared<Oidc>(*args.oidc_issuer, *args.oidc_client_id,
                                     args.oidc_client_secret, http);
  }

  auto hub = std::make_shared<HubHost>(Hub::Limits{kHubConnections, kHubSessions});

  auto sql = Sqlite::open(args.data);
  if (!sql.ok()) co_return fail(store_error(sql.error()));

  auto front = std::make_shared<server::Front>();
  auto sockets = std::make_shared<SocketTable>();
  SignalCore& signal = front->signal;
  auto door = std::make_shared<HubDoor>(&signal);

  Cloud::Parts parts{url.value(), sql.value(), sign_in, turn, door, turn::unix_now, log_line};
  auto created = Cloud::create(std::move(parts));
  if (!created.ok()) co_return fail(store_error(created.error()));
  std::shared_ptr<Cloud> cloud = created.value();

  auto bootstrap = cloud->bootstrap(args.admin_code);
  if (!bootstrap.ok()) {
    std::fprintf(stderr, "no admin pairing code: %s\n", bootstrap.error().joined().c_str());
  } else if (bootstrap.value()) {
    std::printf("%s\n", bootstrap.value()->c_str());
    std::fflush(stdout);
  }

  front->public_url = url.value().text();
  front->http = http;
  front->asset = web::asset;
  front->installer = web::installer;
  front->legal = web::legal;
  front->api = [cloud, sockets](Request request) {
    return cloud->api(*sockets, std::move(request));
  };
  front->sign_in = [cloud, sockets](Request request) {
    return cloud->sign_in_answer(*sockets, std::move(request));
  };
  signal.hub = hub.get();
  signal.sockets = sockets.get();
  signal.ice_servers = [turn](const hub::Token& token) {
    return ice_servers(*turn, CredentialHolder{token.id, account_tag(token.account), token.expires},
                       turn::unix_now());
  };
  signal.alive = [cloud](const std::string& id) -> Result<bool> {
    auto alive = cloud->store().alive(id);
    if (!alive.ok()) return alive.error().error();
    return alive.value();
  };
  signal.revoke = [turn](const std::string& id) { turn->revoke(id); };
  signal.now = turn::unix_now;
  signal.log = [](const std::string& line) { log_line(line); };
  signal.on_expiry = [cloud] {
    auto expired = cloud->store().expire_email_updates();
    if (!expired.ok())
      log_line("expire questions about email updates: " + expired.error().joined());
    auto deadline = cloud->store().email_updates_deadline();
    if (!deadline.ok()) log_line("question deadline: " + deadline.error().joined());
  };

  auto at = parse_listen(args.listen);
  tcp::acceptor listener(executor);
  boost::system::error_code ec;
  listener.open(at->protocol(), ec);
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(*at, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(Error(ec.message()));

  std::printf("vornalith cloud on %s\n", endpoint_text(*at).c_str());
  std::fflush(stdout);
  try {
    co_await server::serve(std::move(listener), front);
  } catch (const boost::system::system_error& e) {
    co_return fail(Error(e.code().message()));
  }
  co_return 0;
}

}  // namespace

int run_cloud(int argc, char** argv) {
  CLI::App app{"The vornalith cloud: tokens, signaling, TURN and the web app", "vornalith-cloud"};
  app.set_version_flag("-V,--version", std::string(kCloudVersion));
  Args args;
  std::optional<std::string> admin_env;
  if (const char* v = std::getenv("VORNALITH_ADMIN_CODE")) admin_env = v;

  app.add_option("--url", args.url,
                 "Public URL of this cloud, for example https://cloud.example.com")
      ->option_text("URL")
      ->envname("VORNALITH_URL")
      ->required()
      ->check(kAbsoluteUrl);
  app.add_option("--listen", args.listen)
      ->option_text("LISTEN")
      ->envname("VORNALITH_LISTEN")
      ->check(kSocketAddress);
  app.add_option("--data", args.data, "SQLite file holding tokens and pairing codes")
      ->option_text("DATA")
      ->envname("VORNALITH_DATA");
  app.add_option("--turn-ip", args.turn_ip,
                 "Public IP address for relayed candidates [default: the URL's host]")
      ->option_text("TURN_IP")
      ->envname("VORNALITH_TURN_IP")
      ->check(kIpAddress);
  app.add_option("--turn-port", args.turn_port, "STUN and TURN port, UDP and TCP")
      ->option_text("TURN_PORT")
      ->envname("VORNALITH_TURN_PORT");
  auto* tls_port = app.add_option("--turn-tls-port", args.turn_tls_port,
                                  "TURN over TLS port; needs a certificate and key")
                       ->option_text("TURN_TLS_PORT")
                       ->envname("VORNALITH_TURN_TLS_PORT");
  auto* certificate = app.add_option("--turn-tls-certificate", args.turn_tls_certificate)
                          ->option_text("TURN_TLS_CERTIFICATE")
                          ->envname("VORNALITH_TURN_TLS_CERTIFICATE");
  auto* key = app.add_option("--turn-tls-key", args.turn_tls_key)
                  ->option_text("TURN_TLS_KEY")
                  ->envname("VORNALITH_TURN_TLS_KEY");
  auto* workos = app.add_option("--workos-client-id", args.workos_client_id,
                                "Shared WorkOS AuthKit application's client id; uses PKCE, without "
                                "an API key")
                     ->option_text("WORKOS_CLIENT_ID")
                     ->envname("VORNALITH_WORKOS_CLIENT_ID");
  auto* issuer = app.add_option("--oidc-issuer", args.oidc_issuer,
                                "OpenID Connect issuer to sign in with, for example "
                                "https://accounts.example.com")
                     ->option_text("OIDC_ISSUER")
                     ->envname("VORNALITH_OIDC_ISSUER")
                     ->check(kAbsoluteUrl);
  auto* client_id = app.add_option("--oidc-client-id", args.oidc_client_id)
                        ->option_text("OIDC_CLIENT_ID")
                        ->envname("VORNALITH_OIDC_CLIENT_ID");
  auto* secret =
      app.add_option("--oidc-client-secret", args.oidc_client_secret, "Omit for a public client")
          ->option_text("OIDC_CLIENT_SECRET")
          ->envname("VORNALITH_OIDC_CLIENT_SECRET");
  auto* admin = app.add_flag("--admin-code", args.admin_code,
                             "Print a pairing code for another admin at startup, for a cloud "
                             "without sign-in whose only admin lost their browser");
  tls_port->needs(certificate)->needs(key);
  workos->excludes(issuer);
  issuer->needs(client_id);
  client_id->needs(issuer);
  secret->needs(issuer);

  try {
    app.parse(argc, argv);
    if (admin->count() == 0 && admin_env) {
      if (*admin_env == "true") {
        args.admin_code = true;
      } else if (*admin_env != "false") {
        throw CLI::ValidationError("VORNALITH_ADMIN_CODE", "takes \"true\" or \"false\"");
      }
    }
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "error: " << e.what() << "\n\n" << app.help();
    return 2;
  }

  raise_open_files();
  std::unique_ptr<rt::Runtime> runtime;
  try {
    runtime = std::make_unique<rt::Runtime>(rt::Runtime::kDefaultThreads);
  } catch (...) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }
  return runtime->block_on(start(std::move(args)));
}

}  // namespace vornalith::cloud
