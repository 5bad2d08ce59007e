// Helpers shared by the wire type tests: golden round trips and reader error texts.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "proto/json/codec.hpp"

namespace vornalith::testing {

// A value and the exact bytes it is written as.
template <class T>
struct Golden {
  std::string_view name;
  T value;
  std::string_view text;
};

// Written as `text`; read back equal; written again to the same bytes.
template <class T>
void expect_golden(const Golden<T>& g) {
  SCOPED_TRACE(g.name);
  EXPECT_EQ(json::to_string(g.value), g.text);
  const json::Result<T> back = json::from_text<T>(g.text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(back.value() == g.value) << json::to_string(back.value());
  EXPECT_EQ(json::to_string(back.value()), g.text);
}

// The error text of reading `text` as a T, or "read" when it was read.
template <class T>
std::string read_error(std::string_view text) {
  const json::Result<T> result = json::from_text<T>(text);
  return result.ok() ? std::string("read") : result.error().text();
}

// A text and the error text its reading gives.
struct Refusal {
  std::string_view text;
  std::string_view error;
};

template <class T>
void expect_refusals(std::initializer_list<Refusal> refusals) {
  for (const Refusal& r : refusals)
    EXPECT_EQ(read_error<T>(r.text), r.error) << r.text;
}

}  // namespace vornalith::testing
