#include "proto/doctor.hpp"

namespace vornalith {

Check Check::failed(std::string_view detail) {
  return Check{.result = Outcome::kFailed, .detail = std::string(detail)};
}

bool Checks::failed() const {
  for (const Check* check : {&cloud, &capture, &input, &shell})
    if (check->result == Outcome::kFailed) return true;
  return false;
}

}  // namespace vornalith
