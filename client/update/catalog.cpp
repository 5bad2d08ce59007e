#include "client/update/catalog.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>

#include "client/cli.hpp"
#include "client/detail/text.hpp"
#include "peer/http_client.hpp"

namespace vornalith::client::update {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNightly = "-nightly.";

std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Hashes what it writes; the first write failure is kept and stops the transfer.
struct Writer {
  int file = -1;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  std::optional<Error> failure;

  bool write(std::string_view piece) {
    EVP_DigestUpdate(hash.get(), piece.data(), piece.size());
    while (!piece.empty()) {
      const ssize_t n = ::write(file, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = detail::os_error(errno).context("write the download");
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

}  // namespace

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto order = a.base <=> b.base; order != 0) return order;
  // A release counts as the largest nightly of its numbers.
  auto rank = [](const Version& v) {
    return std::pair(!v.nightly.has_value(), v.nightly.value_or(0));
  };
  return rank(a) <=> rank(b);
}

std::optional<Version> parse(std::string_view text) {
  Version version;
  std::string_view base = text;
  if (auto at = text.find(kNightly); at != std::string_view::npos) {
    base = text.substr(0, at);
    version.nightly = number(text.substr(at + kNightly.size()));
    if (!version.nightly) return std::nullopt;
  }
  for (;;) {
    const auto dot = base.find('.');
    auto part = number(base.substr(0, dot));
    if (!part) return std::nullopt;
    version.base.push_back(*part);
    if (dot == std::string_view::npos) break;
    base.remove_prefix(dot + 1);
  }
  return version;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string catalog_url(std::string_view release_host) {
  return peer::cloud::url(release_host, "/vornalith/channels/" + std::string(kChannel) + ".json");
}

asio::awaitable<Result<Catalog>> catalog(std::string release_host) {
  const std::string url = catalog_url(release_host);
  auto fail = [](Error e) { return std::move(e).context("read the release catalog"); };
  peer::cloud::Request request;
  request.url = url;
  request.body_limit = kCatalogSizeLimit;
  auto answer = co_await peer::cloud::http().send(std::move(request));
  if (!answer.ok()) co_return fail(answer.error().context("GET " + url));
  if (answer.value().status() < 200 || answer.value().status() >= 300) {
    co_return fail(Error(url + " answered " + answer.value().status_text()));
  }
  auto body = std::move(answer).value().take_body();
  if (!body.ok()) co_return fail(body.error().context("read " + url));
  auto parsed = json::from_text<Catalog>(body.value());
  if (!parsed.ok()) co_return fail(Error(parsed.error().text()).context("parse " + url));
  co_return std::move(parsed).value();
}

Result<Version> catalog_version(const Catalog& catalog) {
  auto version = parse(catalog.version);
  if (!version)
    return Error("the release catalog names no version: " + debug_quoted(catalog.version));
  return *version;
}

bool newer(const Version& version) {
  return version > *parse(kVersion);
}

Result<Asset> pick(const Catalog& catalog) {
  for (const Asset& asset : catalog.assets) {
    if (asset.name == kAssetName) return asset;
  }
  return Error("the release has no " + std::string(kAssetName));
}

asio::awaitable<std::optional<Error>> fetch(const Catalog& catalog, const Asset& asset, int file) {
  say("Downloading vornalith " + catalog.version + "\u2026\n");
  auto writer = std::make_shared<Writer>();
  writer->file = file;
  EVP_DigestInit_ex(writer->hash.get(), EVP_sha256(), nullptr);
  peer::cloud::Request request;
  request.url = asset.url;
  request.body_limit = kArchiveSizeLimit;
  request.sink = [writer](std::string_view piece) { return writer->write(piece); };
  peer::cloud::HttpOptions options;
  options.request_time_limit = kDownloadTimeLimit;
  // A client of its own: the shared one gives a whole request 10 s.
  const peer::cloud::HttpClient client(options);
  auto answer = co_await client.send(std::move(request));
  if (!answer.ok()) co_return answer.error().context("download " + asset.url);
  if (answer.value().status() < 200 || answer.value().status() >= 300) {
    co_return Error(asset.url + " answered " + answer.value().status_text());
  }
  if (writer->failure) co_return std::move(*writer->failure);
  if (!answer.value().body().ok()) {
    co_return answer.value().body().error().context("download " + asset.url);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(writer->hash.get(), digest, &size);
  // Byte for byte: an upper-case digest in the catalog is not this one.
  if (hex(digest, size) != asset.sha256) {
    co_return Error(asset.name + " does not match the catalog's checksum");
  }
  co_return std::nullopt;
}

}  // namespace vornalith::client::update
