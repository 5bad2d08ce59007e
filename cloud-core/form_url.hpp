// application/x-www-form-urlencoded texts (request bodies to the sign-in provider, query strings
// of authorization and callback URLs) and the few URL checks sign-in needs.
//
// Plain functions over values; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornalith::cloud::form {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Space as "+", every byte outside the unreserved set of RFC 3986 (letters, digits, "-", ".",
// "_", "~") as "%XX" in upper-case hexadecimal.
[[nodiscard]] std::string encode(std::string_view text);
// "name=value" pairs joined by "&", in the given order.
[[nodiscard]] std::string encode(const Pairs& pairs);
// "+" as space and "%XX" as its byte; a "%" without two hexadecimal digits stays as it is.
[[nodiscard]] std::string decode(std::string_view text);
// The pairs of a query or form body, names and values decoded, in order, repeats kept. Empty
// pieces between "&" are skipped; a piece without "=" has an empty value.
[[nodiscard]] Pairs parse(std::string_view text);
// The value of the first pair with this (decoded) name.
[[nodiscard]] std::optional<std::string> find(const Pairs& pairs, std::string_view name);

// RFC 6749 2.3.1: HTTP Basic credentials of a client, both halves form-encoded before Base64.
[[nodiscard]] std::string basic_credentials(std::string_view id, std::string_view secret);

// Why `url` is not an absolute http or https URL with a host, or nothing when it is one.
[[nodiscard]] std::optional<std::string> absolute_url_fault(std::string_view url);
// The URL with the pairs added to its query (after any query it has, before any fragment).
[[nodiscard]] std::string append_query(std::string_view url, const Pairs& pairs);
// RFC 4648 5: base64url without padding, as PKCE challenges (RFC 7636 4.2) and token texts use.
[[nodiscard]] std::string base64url(std::span<const std::uint8_t> bytes);

}  // namespace vornalith::cloud::form
