#include "proto/session_records.hpp"

#include <cmath>
#include <limits>

namespace vornalith {

double finite_or_nearest(double value) {
  if (std::isnan(value)) return 0.0;
  if (std::isinf(value))
    return value > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return value;
}

}  // namespace vornalith
