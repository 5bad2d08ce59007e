#include "proto/input.hpp"

#include <gtest/gtest.h>

namespace vornalith {
namespace {

TEST(KeyName, LowersAsciiAndResolvesWholeAliases) {
  const struct {
    std::string_view name;
    std::string_view normalised;
  } cases[] = {
      {"ESC", "escape"},
      {"Cmd", "meta"},
      {"SUPER", "meta"},
      {"Ctrl", "control"},
      {"Option", "alt"},
      {"RETURN", "enter"},
      {"F5", "f5"},
      {"A", "a"},
      {"", ""},
      // Whole-name match only: the blank stays and stops the alias.
      {"Esc ", "esc "},
      {"xctrl", "xctrl"},
      // Replacements map to themselves.
      {"control", "control"},
      {"escape", "escape"},
      // Non-ASCII bytes are copied unchanged: the capital U with diaeresis stays capital while the
      // ASCII capital after it is lowered.
      {"\xC3\x9C"
       "B",
       "\xC3\x9C"
       "b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(key_name(c.name), c.normalised) << c.name;
}

}  // namespace
}  // namespace vornalith
