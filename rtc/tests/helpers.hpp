// Small helpers shared by the engine's unit tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <variant>
#include <vector>

#include "rtc/candidate.hpp"
#include "rtc/events.hpp"

namespace vornalith::rtc::testing {

// An endpoint from an address literal the test knows to be valid.
inline Endpoint ep(const char* ip, uint16_t port) {
  Endpoint e;
  EXPECT_TRUE(Endpoint::parse(ip, port, e)) << ip;
  return e;
}

// The events of one kind, in order.
template <typename T>
std::vector<T> of(const std::vector<Event>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
  return out;
}

}  // namespace vornalith::rtc::testing
