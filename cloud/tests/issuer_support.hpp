// Test helpers: the OpenID Connect issuer double (issuer_double.py) as a child process, scripted
// and inspected over its own HTTP control paths.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/http_adapter.hpp"
#include "peer/tests/signaling_support.hpp"
#include "proto/json/codec.hpp"
#include "proto/tests/source_folder.hpp"

namespace vornalith::cloud::testing {

using peer::testing::Child;
using peer::testing::loopback_certificate;
using peer::testing::LoopbackCertificate;
using peer::testing::run;

inline std::string cloud_test_script(const std::string& name) {
  return (test_files::source_folder(__FILE__) / name).string();
}

class IssuerDouble {
 public:
  // Plain HTTP, or TLS with `certificate` (which the test trusts through SSL_CERT_FILE).
  explicit IssuerDouble(const LoopbackCertificate* certificate = nullptr)
      : child_([&] {
          std::vector<std::string> argv = {"/usr/bin/python3",
                                           cloud_test_script("issuer_double.py")};
          if (certificate) {
            argv.push_back(certificate->cert);
            argv.push_back(certificate->key);
          }
          return argv;
        }()),
        scheme_(certificate ? "https" : "http") {
    auto line = child_.line();
    if (!line) throw std::runtime_error("issuer_double.py did not start");
    port_ = std::stoi(*line);
  }

  int port() const { return port_; }
  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

  // Replaces the settings named in `settings` (a JSON object text).
  void script(const std::string& settings) {
    OutboundRequest request{
        "POST", url() + "/_script", {{"Content-Type", "application/json"}}, settings};
    auto answer = control(std::move(request));
    if (answer.status != 200) throw std::runtime_error("issuer double refused its script");
  }

  // Every request the double received (control requests aside), oldest first.
  std::vector<json::Value> log() {
    auto answer = control(OutboundRequest{"GET", url() + "/_log", {}, ""});
    auto parsed = json::parse(answer.body);
    if (!parsed.ok()) throw std::runtime_error("issuer double's log does not read");
    return parsed.value().array();
  }

  // The logged requests to `path` (without query).
  std::vector<json::Value> requests_to(const std::string& path) {
    std::vector<json::Value> out;
    for (auto& entry : log()) {
      const std::string& logged = entry.find("path")->string();
      if (logged.substr(0, logged.find('?')) == path) out.push_back(entry);
    }
    return out;
  }

 private:
  OutboundResponse control(OutboundRequest request) {
    HttpAdapter adapter;
    auto result = run(adapter.send(std::move(request)));
    if (auto* failure = std::get_if<HttpFailure>(&result)) {
      throw std::runtime_error("issuer double: " + failure->message);
    }
    return std::get<OutboundResponse>(std::move(result));
  }

  Child child_;
  std::string scheme_;
  int port_ = 0;
};

}  // namespace vornalith::cloud::testing
