// The rules for account values that a client sets: user names, nicknames, e-mail addresses and
// new passwords, in one place so that every route that takes one applies the same rule. A value
// that breaks a rule is the ServiceError 400 "invalid request parameters" whose data names the
// field and the rule: {"field":"username","rule":"max_length","limit":64}. Existing accounts are
// never checked against them: the rules apply to values as they are set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/result.hpp"

namespace folio::accounts {

inline constexpr std::int64_t kUsernameMaxLength = 64;        // characters, after trimming
inline constexpr std::int64_t kNicknameMaxLength = 64;        // characters
inline constexpr std::int64_t kEmailMaxLength = 254;          // bytes, as SMTP bounds a path
inline constexpr std::int64_t kPasswordMaxBytes = 1024;       // bytes
inline constexpr std::int64_t kDefaultPasswordMinLength = 8;  // PASSWORD_MIN_LENGTH

// The 400 answer for `field` breaking `rule`; `limit` is added to the data when above zero.
Error InvalidField(std::string_view field, std::string_view rule, std::int64_t limit = 0);

// The user name as it is stored: blanks trimmed, Unicode NFC. Fails when it is empty, longer than
// 64 characters, holds "@" or a control or format character, or is not UTF-8.
Result<std::string> NormalizeUsername(std::string_view raw);
// Fails when the nickname is longer than 64 characters or is not UTF-8.
Result<void> CheckNickname(std::string_view nickname);
// Fails unless the text is a bare address "local@domain" (no display name, comment or blank)
// of at most 254 bytes.
Result<void> CheckEmail(std::string_view email);
// A new password (registration, change, reset): at least PASSWORD_MIN_LENGTH characters
// (default 8) and at most 1024 bytes.
Result<void> CheckNewPassword(std::string_view password);

// The text case-folded in compatibility form (NFKC casefold), for comparisons that ignore letter
// case and look-alike forms ("ＡＤＡ" is "ada"); the text itself when it is not UTF-8.
std::string FoldCase(std::string_view text);

// Text in Unicode NFC; the text itself when it is not UTF-8.
std::string Nfc(std::string_view text);

}  // namespace folio::accounts
