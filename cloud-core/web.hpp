// What the cloud serves from its built-in files: the browser app (the page and its modules, the
// stylesheet and the icon), the two installer scripts and the redirects to the product site's
// legal pages. The files live in cloud-core/web/ and are compiled into the program.
//
// Every function is pure and thread-safe; none answers for a path it does not serve (nullopt), so
// the HTTP front goes on with its other routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cloud-core/http_message.hpp"

namespace vornalith::cloud::web {

// Settings of this implementation: the mailing-list service (its popup script and stylesheet
// load only on the hosted cloud), the diagnostics report endpoint and the product site's pages.
inline constexpr std::string_view kMailingListOrigin = "https://lists.vornalith.com";
inline constexpr std::string_view kReportOrigin = "https://reports.vornalith.com";
inline constexpr std::string_view kTermsUrl = "https://vornalith.com/terms";
inline constexpr std::string_view kPrivacyUrl = "https://vornalith.com/privacy";
// The release channel a cloud's installers install.
inline constexpr std::string_view kChannel = "stable";

// The version the app's logs carry: "0.1.0+" and the build id.
std::string version();

// The app's files: "/", "/app.js", "/app.css", "/touch.js", "/viewer.js",
// "/diagnostics.js", "/icon.svg",
// with the version, reporting and set-up flag filled in. `hosted` is true when this cloud is the
// hosted deployment.
std::optional<Response> asset(std::string_view path, bool hosted);

// "/install.sh" and "/install.ps1" with the cloud (its public URL without trailing "/") and the
// channel filled in. A public URL that is not a plain http(s) address (scheme, host, optional
// port, a path of unreserved characters, "/" and percent escapes) is never written into a
// script: the answer is 500.
std::optional<Response> installer(std::string_view path, std::string_view public_url);

// "/terms" and "/privacy": 301 to the product site's pages.
std::optional<Response> legal(std::string_view path);

// The public URL as the installers carry it (trailing "/" removed), or nullopt when it holds
// anything but the characters named above.
std::optional<std::string> installer_cloud(std::string_view public_url);

}  // namespace vornalith::cloud::web
