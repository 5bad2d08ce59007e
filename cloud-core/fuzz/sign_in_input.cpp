// Fuzzes what sign-in reads from outside: callback queries and form bodies, provider URLs, user
// records and refusal bodies. Form encoding must round-trip any bytes; a user record that reads
// must write out and read back the same; a refusal is always a 502 of the provider.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "cloud-core/form_url.hpp"
#include "cloud-core/oidc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cloud = vornalith::cloud;
  namespace form = vornalith::cloud::form;
  namespace json = vornalith::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (form::decode(form::encode(text)) != text) std::abort();
  for (const auto& [name, value] : form::parse(text)) {
    if (form::decode(form::encode(name)) != name) std::abort();
    if (form::decode(form::encode(value)) != value) std::abort();
  }
  if (!form::absolute_url_fault(text)) {
    std::string longer = form::append_query(text, {{"state", "s"}});
    if (longer.size() <= text.size()) std::abort();
  }

  auto user = json::from_bytes<cloud::User>(std::span(data, size));
  if (user.ok()) {
    auto again = json::from_text<cloud::User>(json::to_string(user.value()));
    if (!again.ok() || again->sub != user->sub || again->email != user->email ||
        again->email_verified != user->email_verified) {
      std::abort();
    }
  }

  auto refused = cloud::oidc::succeeded(cloud::OutboundResponse{400, {}, std::string(text)});
  if (refused.ok() || refused.error().status() != 502 ||
      !refused.error().message().starts_with(cloud::Oidc::kProviderError)) {
    std::abort();
  }
  return 0;
}
