#include "proto/records.hpp"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>

#include "proto/tests/wire_testing.hpp"

namespace vornalith {
namespace {

using Clock = std::chrono::steady_clock;

TEST(LeaseDeadline, AddsSecondsAndSaturatesAtTheClocksEnd) {
  const Clock::time_point start{};
  EXPECT_EQ(lease_deadline(start, 60), start + std::chrono::seconds(60));
  EXPECT_EQ(lease_deadline(start, 0), start);
  // Anything past what the clock can hold ends at its last point instead of wrapping around.
  EXPECT_EQ(lease_deadline(start, std::numeric_limits<std::uint64_t>::max()),
            Clock::time_point::max());
  EXPECT_EQ(lease_deadline(start, std::uint64_t{1} << 63), Clock::time_point::max());
  const auto near_end = Clock::time_point::max() - std::chrono::seconds(10);
  EXPECT_EQ(lease_deadline(near_end, 9), near_end + std::chrono::seconds(9));
  EXPECT_EQ(lease_deadline(near_end, 11), Clock::time_point::max());
  // Before the clock's epoch the largest lease still fits without overflow.
  const Clock::time_point early{-std::chrono::hours(1)};
  EXPECT_EQ(lease_deadline(early, 3600), start);
  EXPECT_GT(lease_deadline(early, std::numeric_limits<std::uint64_t>::max()), start);
  // A coarser clock, as system_clock may be.
  using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;
  EXPECT_EQ(lease_deadline(Seconds{}, std::numeric_limits<std::uint64_t>::max()), Seconds::max());
}

TEST(Lease, ReadsTheCloudsAnswerFromAJsonValue) {
  const auto value = json::parse(R"({"seconds":60,"scopes":["view"],"seconds":30})");
  ASSERT_TRUE(value.ok());
  // A JSON value keeps the last of two equal keys.
  const auto lease = json::from_value<Lease>(value.value());
  ASSERT_TRUE(lease.ok()) << lease.error().text();
  EXPECT_EQ(lease.value(), (Lease{30, {Scope::kView}}));

  const struct {
    std::string_view text;
    std::string_view error;
  } refusals[] = {
      {R"({"seconds":-1,"scopes":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"seconds":1.5,"scopes":[]})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"seconds":18446744073709551616,"scopes":[]})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"seconds":60})", "missing field `scopes`"},
      {R"({"scopes":[]})", "missing field `seconds`"},
      {R"([60])", "invalid length 1, expected struct Lease with 2 elements"},
      {R"([60,[],1])", "invalid length 3, expected fewer elements in array"},
      {R"("60")", R"(invalid type: string "60", expected struct Lease)"},
      {R"({"seconds":60,"scopes":[{"view":{}}]})", "invalid type: map, expected unit"},
  };
  for (const auto& r : refusals) {
    const auto v = json::parse(r.text);
    ASSERT_TRUE(v.ok()) << r.text;
    const auto read = json::from_value<Lease>(v.value());
    ASSERT_FALSE(read.ok()) << r.text;
    EXPECT_EQ(read.error().text(), r.error) << r.text;
  }
  EXPECT_EQ(json::to_string(Lease{60, {Scope::kView, Scope::kView}}),
            R"({"seconds":60,"scopes":["view","view"]})");
}

TEST(Scope, ListsReadFromTextAndCarryTheirNames) {
  const auto scopes = json::from_text<std::vector<Scope>>(R"(["admin",{"shell":null},"view"])");
  ASSERT_TRUE(scopes.ok()) << scopes.error().text();
  EXPECT_EQ(scopes.value(), (std::vector<Scope>{Scope::kAdmin, Scope::kShell, Scope::kView}));
  testing::expect_refusals<std::vector<Scope>>({
      {R"(["View"])",
       "unknown variant `View`, expected one of `view`, `control`, `shell`, `admin` at line 1 "
       "column 7"},
      {"[0]", "expected value at line 1 column 2"},
      {R"([{"view":{}}])", "invalid type: map, expected unit at line 1 column 9"},
      {R"([{"view":null,"shell":null}])", "expected value at line 1 column 13"},
  });
  EXPECT_EQ(debug_name(Scope::kControl), "Control");
  EXPECT_EQ(debug_name(Scope::kAdmin), "Admin");
  EXPECT_EQ(debug_name(Codec::kAv1), "Av1");
  EXPECT_EQ(debug_name(Codec::kH265), "H265");
  EXPECT_EQ(json::to_string(Codec::kH264), R"("h264")");
  EXPECT_EQ(testing::read_error<Codec>(R"({"h264":null})"), "read");
  EXPECT_EQ(testing::read_error<Codec>("2"), "expected value at line 1 column 1");
}

}  // namespace
}  // namespace vornalith
