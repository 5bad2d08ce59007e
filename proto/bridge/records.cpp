#include "proto/bridge/records.hpp"

#include "proto/json/error.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace vornalith::bridge {
namespace {

double finite_or_nearest(double value) {
  if (std::isnan(value)) return 0;
  if (std::isinf(value)) {
    return std::copysign(std::numeric_limits<double>::max(), value);
  }
  return value;
}

}  // namespace

std::string OperationError::debug() const {
  return std::string(outcome == Outcome::kRejected ? "Rejected" : "Unknown") + "(" +
         json::quoted(message) + ")";
}

namespace detail {

bool read_line_number(json::Source& s, double& v) {
  return json::read_f64(s, v);
}

// Written as null, a number that is not finite would make the whole carrying message unreadable.
void write_line_number(json::Writer& w, const double& v) {
  w.f64(finite_or_nearest(v));
}

}  // namespace detail
}  // namespace vornalith::bridge

namespace vornalith {

using bridge::OperationError;

bool json::Codec<OperationError>::read(json::Source& s, OperationError& v) {
  v = OperationError{};
  json::Compound kind{};
  if (!s.begin(kind, kExpecting, json::Accept::both)) return false;
  if (kind == json::Compound::array) {
    bool more = false;
    if (!s.next_element(more)) return false;
    if (!more) return s.fail(json::invalid_length(0, kExpecting));
    if (!json::Codec<OperationError::Outcome>::read(s, v.outcome)) return false;
    if (!s.next_element(more)) return false;
    if (!more) return s.fail(json::invalid_length(1, kExpecting));
    if (!json::read_string(s, v.message)) return false;
    return s.end_array_form(2);
  }

  // Whichever of the two keys comes first, the other must follow; a message seen before the
  // outcome is held and only then read as a string.
  bool have_outcome = false;
  bool have_message = false;
  json::Content held;
  for (;;) {
    std::string_view key;
    bool more = false;
    if (!s.next_key(key, more)) return false;
    if (!more) break;
    if (key == kOutcomeKey) {
      if (have_outcome) return s.fail(json::duplicate_field(kOutcomeKey));
      if (!json::Codec<OperationError::Outcome>::read(s, v.outcome)) return false;
      have_outcome = true;
      if (have_message) {
        json::ContentSource message(held);
        if (!json::read_string(message, v.message)) return s.adopt(message.take_error());
      }
    } else if (key == kMessageKey) {
      if (have_message) return s.fail(json::duplicate_field(kMessageKey));
      if (have_outcome ? !json::read_string(s, v.message) : !s.read_content(held)) return false;
      have_message = true;
    } else if (!s.skip()) {
      return false;
    }
  }
  if (!have_outcome) return s.fail(json::missing_field(kOutcomeKey));
  if (!have_message) return s.fail(json::missing_field(kMessageKey));
  return true;
}

void json::Codec<OperationError>::write(json::Writer& w, const OperationError& v) {
  w.begin_object();
  w.key(kOutcomeKey);
  json::Codec<OperationError::Outcome>::write(w, v.outcome);
  w.key(kMessageKey);
  w.string(v.message);
  w.end_object();
}

}  // namespace vornalith
