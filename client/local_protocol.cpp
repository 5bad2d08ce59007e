#include "client/local_protocol.hpp"

namespace vornalith::client::local {

std::string error_reply(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("error");
  w.string(text);
  w.end_object();
  return out;
}

Caller local_caller() {
  return Caller{"", "a program on this computer", {Scope::kView, Scope::kControl, Scope::kShell}};
}

}  // namespace vornalith::client::local
