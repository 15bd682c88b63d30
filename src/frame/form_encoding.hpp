// The query-string form encoding ("application/x-www-form-urlencoded"): letters, digits and
// "-_.~" stay, a space becomes "+", every other byte "%XX" with upper-case hex digits. Also the
// plain percent-decoding of other URL parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folio::frame {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// One key or value in the form encoding.
std::string FormEscape(std::string_view text);

// The reverse: "+" is a space, "%XX" a byte; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> FormUnescape(std::string_view text);

// "%XX" a byte, every other character as it is ("+" included); nullopt when a "%" is not
// followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text);

// "k=v&k=v" of the fields in the order given.
std::string EncodeForm(const FormFields& fields);

// The pairs of a query or form body, split on "&" (empty pieces skipped, a piece without "="
// is a key with an empty value); a pair whose key or value does not decode is dropped.
FormFields DecodeForm(std::string_view text);

}  // namespace folio::frame
