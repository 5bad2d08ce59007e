#include "bridge/input/key_codes.hpp"
#include "bridge/input/keysyms.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vornalith::bridge::input {
namespace {

struct KeyRow {
  std::string name;
  std::optional<std::uint8_t> x_keycode;  // physical
  std::optional<std::uint16_t> code;      // evdev
  std::optional<std::uint32_t> x_keysym;  // key
};

TEST(KeyCodes, NamesGiveTheCodesOfEachBackEnd) {
  const KeyRow rows[] = {
      // Letters and digits by position; a capital is the same key, not a shifted one.
      {"a", 38, 30, std::nullopt},
      {"A", 38, 30, std::nullopt},
      {"z", 52, 44, std::nullopt},
      {"0", 19, 11, std::nullopt},
      {"`", 49, 41, std::nullopt},
      {"\\", 51, 43, std::nullopt},
      // Keypad: kp5 is keycode 84 on X11; kp/ and kp= are characters there.
      {"kp5", 84, 76, std::nullopt},
      {"KP.", 91, 83, std::nullopt},
      {"kp/", std::nullopt, 98, 0x2f},
      {"kp=", std::nullopt, 117, 0x3d},
      {"kpenter", std::nullopt, 96, 0xff0d},
      // Named keys and their aliases; modifiers are the left-hand keys.
      {"Enter", std::nullopt, 28, 0xff0d},
      {"return", std::nullopt, 28, 0xff0d},
      {"ESC", std::nullopt, 1, 0xff1b},
      {"escape", std::nullopt, 1, 0xff1b},
      {"shift", std::nullopt, 42, 0xffe1},
      {"Ctrl", std::nullopt, 29, 0xffe3},
      {"control", std::nullopt, 29, 0xffe3},
      {"option", std::nullopt, 56, 0xffe9},
      {"meta", std::nullopt, 125, 0xffeb},
      {"cmd", std::nullopt, 125, 0xffeb},
      {"SUPER", std::nullopt, 125, 0xffeb},
      {"pageup", std::nullopt, 104, 0xff55},
      {"pagedown", std::nullopt, 109, 0xff56},
      {"delete", std::nullopt, 111, 0xffff},
      {"space", std::nullopt, 57, 0x20},
      {"capslock", std::nullopt, 58, 0xffe5},
      // Function keys: the named table knows f1 to f12 exactly, X11 reads the number leniently.
      {"f1", std::nullopt, 59, 0xffbe},
      {"F10", std::nullopt, 68, 0xffc7},
      {"f11", std::nullopt, 87, 0xffc8},
      {"f12", std::nullopt, 88, 0xffc9},
      {"F01", std::nullopt, std::nullopt, 0xffbe},
      {"f+1", std::nullopt, std::nullopt, 0xffbe},
      {"f012", std::nullopt, std::nullopt, 0xffc9},
      {"f0", std::nullopt, std::nullopt, std::nullopt},
      {"f13", std::nullopt, std::nullopt, std::nullopt},
      {"f-1", std::nullopt, std::nullopt, std::nullopt},
      {"f", 41, 33, std::nullopt},
      {"f+", std::nullopt, std::nullopt, std::nullopt},
      {"f1x", std::nullopt, std::nullopt, std::nullopt},
      {"f++1", std::nullopt, std::nullopt, std::nullopt},
      // Unknown: surrounding spaces, shifted characters, non-ASCII capitals, empty names.
      {" a", std::nullopt, std::nullopt, std::nullopt},
      {"!", std::nullopt, std::nullopt, std::nullopt},
      {"\xc3\x84", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"kp", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const KeyRow& row : rows) {
    SCOPED_TRACE("name \"" + row.name + "\"");
    EXPECT_EQ(physical(row.name), row.x_keycode);
    EXPECT_EQ(evdev(row.name), row.code);
    EXPECT_EQ(key(row.name), row.x_keysym);
  }
}

TEST(KeyCodes, EveryFunctionKeyIsKnownEverywhere) {
  for (unsigned n = 1; n <= 12; ++n) {
    const std::string name = "f" + std::to_string(n);
    SCOPED_TRACE(name);
    EXPECT_TRUE(evdev(name));
    EXPECT_EQ(key(name), 0xffbe + n - 1);
  }
}

struct TextRow {
  std::string text;
  std::vector<std::uint32_t> keysyms;
};

TEST(Keysyms, TextBecomesKeysymsWithLineFeedAsReturn) {
  const TextRow rows[] = {
      {"aA1 ~", {'a', 'A', '1', 0x20, '~'}},
      {"a\nb\tc\r", {'a', 0xff0d, 'b', 0xff09, 'c', 0xff0d}},
      {"\xc3\xa9\xe2\x82\xac", {0xe9, 0x20ac}},              // é €: eacute, EuroSign
      {"\xe6\x97\xa5\xe6\x9c\xac", {0x10065e5, 0x100672c}},  // 日本
      {"\xf0\x9f\x98\x80", {0x101f600}},                     // 😀
      {"e\xcc\x81", {'e', 0x1000301}},                       // e + combining acute
      {"", {}},
      // A non-character has no keysym; broken UTF-8 is left out.
      {"a\xef\xbf\xbe\xff"
       "b\xe2\x82",
       {'a', 'b'}},
  };
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(text_keysyms(row.text), row.keysyms);
  }
}

}  // namespace
}  // namespace vornalith::bridge::input
