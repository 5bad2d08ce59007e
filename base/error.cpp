#include "base/error.hpp"

#include <cstdio>

namespace vornalith::base {

Error Error::context(std::string message) const& {
  return Error(*this).context(std::move(message));
}

Error Error::context(std::string message) && {
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(message);
  return std::move(*this);
}

std::string Error::diagnostic() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    std::string lead;
    if (causes_.size() == 1) {
      lead = "    ";
    } else {
      char number[32];
      std::snprintf(number, sizeof number, "%5zu: ", i);
      lead = number;
    }
    const std::string indent(lead.size(), ' ');
    out += '\n';
    out += lead;
    for (char c : causes_[i]) {
      out += c;
      if (c == '\n') out += indent;
    }
  }
  return out;
}

std::string Error::joined() const {
  std::string out = message_;
  for (const auto& cause : causes_) {
    out += ": ";
    out += cause;
  }
  return out;
}

std::string Error::exit_text() const {
  return "Error: " + diagnostic() + "\n";
}

Error os_error(int code) {
  return os_error(std::error_code(code, std::generic_category()));
}

Error os_error(const std::error_code& ec) {
  Error error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    error.os_code_ = ec.value();
  }
  return error;
}

}  // namespace vornalith::base
