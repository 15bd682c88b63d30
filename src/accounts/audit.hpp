// The audit trail: one audit_events row and one info log line for each security-relevant event
// of an account. No secret is ever handed to it: only the kind, the account, the client address
// and the user agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/context.hpp"

namespace folio::accounts {

// The kinds of event. Sign-ins name their method after the dot.
namespace audit_kind {
inline constexpr char kSignInPassword[] = "sign_in.password";
inline constexpr char kSignInFailedPassword[] = "sign_in_failed.password";
inline constexpr char kSignInOidc[] = "sign_in.oidc";
inline constexpr char kSignInFailedOidc[] = "sign_in_failed.oidc";
inline constexpr char kRegister[] = "register";
inline constexpr char kSignOut[] = "sign_out";
inline constexpr char kPasswordChange[] = "password_change";
inline constexpr char kPasswordReset[] = "password_reset";
inline constexpr char kSessionEnd[] = "session_end";
inline constexpr char kAccountDelete[] = "account_delete";
inline constexpr char kProviderLink[] = "provider_link";
inline constexpr char kRoleChange[] = "role_change";
}  // namespace audit_kind

// Who caused an event: the client address (see frame/client_address.hpp) and user agent.
struct AuditSource {
  std::string ClientAddress;
  std::string UserAgent;
};

// The request's client address and User-Agent header (cut to 512 bytes).
AuditSource AuditSourceOf(const frame::Context& c);

// Writes the row and the log line "audit kind=… user=… address=… agent=…". A failing write is
// logged and otherwise ignored: the event has happened whether or not it could be kept.
void RecordAudit(std::string_view kind, std::optional<std::uint64_t> user_id,
                 std::string_view client_address, std::string_view user_agent);
void RecordAudit(std::string_view kind, std::optional<std::uint64_t> user_id,
                 const AuditSource& source);

}  // namespace folio::accounts
