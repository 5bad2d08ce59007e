// What the report commands print: the self-test report (`doctor`) and the permission report
// (`up`, `permissions`), as text for a person or as one JSON line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "client/parts.hpp"
#include "proto/doctor.hpp"

namespace vornalith::client {

// A report of this program on this platform: "ok" when no check failed.
Doctor doctor_report(std::string name, Checks checks, std::vector<bridge::Permission> missing,
                     std::vector<Handoff> handoffs);

// What a person at the desktop `name` must do: on Wayland (WAYLAND_DISPLAY set), after a failed
// capture, allow the portal's sharing request. The missing permissions give no hand-off here.
std::vector<Handoff> doctor_handoffs(std::string_view name,
                                     const std::vector<bridge::Permission>& missing,
                                     const Checks& checks);

// "<name> <version> on <os>", one line per check, then each hand-off's instructions.
std::string doctor_text(const Doctor& report);

// Prints the report (one compact JSON line with `json`) on standard output; 0 when it is ok,
// else 1.
Result<int> report(const Doctor& doctor, bool json);

// The permission report's lines: for standard output and for standard error.
struct PermissionLines {
  std::string out;
  std::string err;
};
PermissionLines permission_lines(const PermissionReport& report, bool json);

// Prints them; 0 when nothing is missing, else 1.
Result<int> print_permissions(const PermissionReport& report, bool json);

}  // namespace vornalith::client
