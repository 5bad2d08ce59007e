#include "client/report.hpp"

#include <gtest/gtest.h>

#include "client/dispatch.hpp"
#include "client/local_server.hpp"

namespace vornalith::client {
namespace {

TEST(DoctorReport, PrintsOneLinePerCheckThenTheHandoffs) {
  Doctor report = local::starting_report("office");
  report.checks.input = Check{Outcome::kOk, "moved the pointer"};
  report.handoffs = {Handoff{bridge::Permission::accessibility, "Allow it in Settings."},
                     Handoff{std::nullopt, "Then run `vornalith doctor` again."}};
  EXPECT_EQ(doctor_text(report),
            "office 0.4.10 on linux\n"
            "  cloud    skipped  not connected yet\n"
            "  capture  failed   the bridge is starting\n"
            "  input    ok       moved the pointer\n"
            "  shell    skipped  not checked\n"
            "Allow it in Settings.\n"
            "Then run `vornalith doctor` again.\n");
}

TEST(PermissionReport, TellsAPersonWhatIsMissing) {
  using bridge::Permission;
  struct Case {
    PermissionReport report;
    bool json;
    std::string out;
    std::string err;
  } cases[] = {
      {{{}, true}, false, "The desktop has the OS permissions it needs.\n", ""},
      {{{}, true}, true, "{\"ok\":true,\"missing\":[]}\n", ""},
      {{{Permission::screen_recording, Permission::administrator}, false},
       true,
       "{\"ok\":false,\"missing\":[\"screen_recording\",\"administrator\"]}\n",
       ""},
      {{{Permission::screen_recording, Permission::accessibility, Permission::administrator},
        false},
       false,
       "",
       "Vornalith Bridge still lacks Screen Recording; run `vornalith permissions` to continue "
       "setup.\n"
       "Vornalith Bridge still lacks Accessibility; run `vornalith permissions` to continue "
       "setup.\n"
       "The desktop cannot control apps run as administrator yet; run `vornalith permissions` "
       "to approve it.\n"},
  };
  for (const auto& c : cases) {
    auto lines = permission_lines(c.report, c.json);
    EXPECT_EQ(lines.out, c.out);
    EXPECT_EQ(lines.err, c.err);
  }
}

TEST(Encoders, NamePaddedThenCodec) {
  struct Case {
    Encoder encoder;
    std::string line;
  } cases[] = {
      {{Codec::kH264, "h264_vaapi", true}, "h264_vaapi           H264"},
      {{Codec::kAv1, "libsvtav1", false}, "libsvtav1            Av1 (software)"},
      {{Codec::kH265, std::string(25, 'n'), true}, std::string(25, 'n') + " H265"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encoder_line(c.encoder), c.line);
}

TEST(ConfigPath, MadeAbsoluteLexically) {
  auto cwd = std::filesystem::current_path();
  EXPECT_EQ(absolute_config("rel/../client.toml").value(), cwd / "rel/../client.toml");
  EXPECT_EQ(absolute_config("/abs/client.toml").value(), "/abs/client.toml");
  auto empty = absolute_config("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "cannot make an empty path absolute");
}

}  // namespace
}  // namespace vornalith::client
