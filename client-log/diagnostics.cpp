#include "client-log/diagnostics.hpp"

#include "client-log/client_log.hpp"

#ifndef VORNALITH_BUILD_ID
#define VORNALITH_BUILD_ID "00000000"
#endif
#ifndef VORNALITH_REPORT_HOST
#define VORNALITH_REPORT_HOST ""
#endif

namespace vornalith::diagnostics {
namespace {

constexpr std::string_view kReportPath = "/v1/reports";

}  // namespace

std::string_view build_id() {
  return VORNALITH_BUILD_ID;
}
std::string_view report_host() {
  return VORNALITH_REPORT_HOST;
}

std::string_view log_file_name(std::string_view component) {
  if (component == "cli") return "kest.jsonl";
  if (component == "bridge") return "bridge.jsonl";
  return "desktop.jsonl";
}

void init(std::string_view component, std::string_view version) {
  client_log::Options options;
  options.directory = client_log::file::directory(kApp);
  options.app = kApp;
  options.version = std::string(version) + "+" + std::string(build_id());
  options.role = component;
  options.file = log_file_name(component);
  options.logs = {"desktop.jsonl", "bridge.jsonl", "kest.jsonl", "gui.jsonl"};
  if (!report_host().empty())
    options.report_url = "https://" + std::string(report_host()) + std::string(kReportPath);
  client_log::init(std::move(options));
}

void failure(std::string_view area, std::string_view message, const Error& error,
             client_log::Location location) {
  const auto field = client_log::object(
      {{"message", error.what()}, {"name", kErrorName}, {"stack", error.diagnostic()}});
  client_log::error(area, message, client_log::object({{"error", field}}), location);
}

void fatal(const Error& error, client_log::Location location) {
  client_log::critical(
      "app", "Process failed.",
      client_log::object({{"error", client_log::record::error_value(kErrorName, error)}}),
      location);
  client_log::flush();
}

Result<std::filesystem::path> export_logs(const std::optional<std::filesystem::path>& path) {
  const std::filesystem::path target =
      path ? *path : std::filesystem::path(client_log::export_file_name());
  auto written = client_log::export_logs(target);
  if (!written) return written.error();
  return target;
}

}  // namespace vornalith::diagnostics
