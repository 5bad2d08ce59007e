#include "client/report.hpp"

#include <cstdio>
#include <cstdlib>

#include "client/cli.hpp"

namespace vornalith::client {

namespace {

constexpr std::size_t kColumn = 8;

std::string padded(std::string_view text) {
  std::string out(text);
  if (out.size() < kColumn) out.append(kColumn - out.size(), ' ');
  return out;
}

void print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

Doctor doctor_report(std::string name, Checks checks, std::vector<bridge::Permission> missing,
                     std::vector<Handoff> handoffs) {
  Doctor report;
  report.ok = !checks.failed();
  report.name = std::move(name);
  report.version = std::string(kVersion);
  report.os = "linux";
  report.checks = std::move(checks);
  report.missing = std::move(missing);
  report.handoffs = std::move(handoffs);
  return report;
}

std::vector<Handoff> doctor_handoffs(std::string_view name,
                                     const std::vector<bridge::Permission>& missing,
                                     const Checks& checks) {
  (void)missing;
  std::vector<Handoff> handoffs;
  if (checks.capture.result == Outcome::kFailed && std::getenv("WAYLAND_DISPLAY") != nullptr) {
    handoffs.push_back(Handoff{std::nullopt, "A person at " + std::string(name) +
                                                 " must allow sharing the screen and remote "
                                                 "control in the desktop portal's dialog."});
  }
  return handoffs;
}

std::string doctor_text(const Doctor& report) {
  std::string out = report.name + " " + report.version + " on " + report.os + "\n";
  auto line = [&out](std::string_view name, const Check& check) {
    out += "  " + padded(name) + " " + padded(json::Codec<Outcome>::name(check.result)) + " " +
           check.detail + "\n";
  };
  line("cloud", report.checks.cloud);
  line("capture", report.checks.capture);
  line("input", report.checks.input);
  line("shell", report.checks.shell);
  for (const auto& handoff : report.handoffs)
    out += handoff.instructions + "\n";
  return out;
}

Result<int> report(const Doctor& doctor, bool json) {
  print(stdout, json ? json::to_string(doctor) + "\n" : doctor_text(doctor));
  return doctor.ok ? 0 : 1;
}

PermissionLines permission_lines(const PermissionReport& report, bool json) {
  PermissionLines lines;
  if (json) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("ok");
    w.boolean(report.ok);
    w.key("missing");
    json::write(w, report.missing);
    w.end_object();
    lines.out = out + "\n";
    return lines;
  }
  if (report.missing.empty()) {
    lines.out = "The desktop has the OS permissions it needs.\n";
    return lines;
  }
  for (bridge::Permission p : report.missing) {
    switch (p) {
      case bridge::Permission::administrator:
        lines.err +=
            "The desktop cannot control apps run as administrator yet; run `vornalith "
            "permissions` to approve it.\n";
        break;
      case bridge::Permission::screen_recording:
        lines.err +=
            "Vornalith Bridge still lacks Screen Recording; run `vornalith permissions` to "
            "continue setup.\n";
        break;
      case bridge::Permission::accessibility:
        lines.err +=
            "Vornalith Bridge still lacks Accessibility; run `vornalith permissions` to continue "
            "setup.\n";
        break;
    }
  }
  return lines;
}

Result<int> print_permissions(const PermissionReport& report, bool json) {
  PermissionLines lines = permission_lines(report, json);
  print(stdout, lines.out);
  print(stderr, lines.err);
  return report.missing.empty() ? 0 : 1;
}

}  // namespace vornalith::client
