// The wire types of an account's own safety: password change and reset, the session list, and
// deleting the account.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "accounts/audit.hpp"
#include "frame/context.hpp"
#include "frame/result.hpp"
#include "persistence/records.hpp"

namespace folio::accounts {

// The signed-in caller, as the gate admitted it; not bound from the body.
struct Caller {
  std::uint64_t UserID = 0;
  std::string SessionKey;   // empty for a token that names no session
  AuditSource Origin = {};  // where the request came from, for the audit trail
};

struct ChangePasswordReq {
  Caller By;
  std::string CurrentPassword;
  std::string NewPassword;
};

struct PasswordResetRequestReq {
  std::string Email;
  AuditSource Origin = {};  // from the request, not the body
};

struct PasswordResetReq {
  std::string Email;
  std::string Code;
  std::string NewPassword;
  AuditSource Origin = {};  // from the request, not the body
};

struct SessionsReq {
  Caller By;
};

struct SessionDto {
  std::uint64_t ID = 0;
  persistence::model::TimePoint CreatedAt{};
  std::optional<persistence::model::TimePoint> LastUsedAt;
  std::string UserAgent;
  std::string ClientAddress;
  bool Current = false;
};

struct SessionsResp {
  std::vector<SessionDto> Sessions;
};

struct EndSessionReq {
  Caller By;
  std::uint64_t SessionID = 0;
};

struct DeleteUserReq {
  Caller By;
  std::uint64_t ID = 0;
  std::string Password;
};

// Each fails with the ServiceError 400 "invalid request parameters" when the body cannot be
// bound; the record is otherwise filled from the body's keys alone.
Result<ChangePasswordReq> BindChangePasswordReq(const frame::Context& c);
Result<PasswordResetRequestReq> BindPasswordResetRequestReq(const frame::Context& c);
Result<PasswordResetReq> BindPasswordResetReq(const frame::Context& c);
Result<DeleteUserReq> BindDeleteUserReq(const frame::Context& c);

// {"sessions":[{"id":…,"created_at":…,"last_used_at":…|null,"user_agent":…,"address":…,
// "current":…}]}, times as RFC 3339 UTC text to the second.
boost::json::value ToJson(const SessionsResp& resp);

}  // namespace folio::accounts
