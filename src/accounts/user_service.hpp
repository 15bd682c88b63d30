// The account service: password sign-in, registration, token pairs, profiles, sign-out and
// e-mail verification codes. It has no fields; every setting is read when an operation runs.
// Every error it returns carries a frame::ServiceError (status and client message).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/account_dto.hpp"
#include "accounts/dto.hpp"
#include "frame/result.hpp"

namespace folio::accounts {

struct TokenPair {
  std::string Token;
  std::string RefreshToken;
};

// Store keys and lifetime of verification codes.
inline constexpr char kEmailVerificationCodePrefix[] = "email_verification_code:";
inline constexpr std::int64_t kEmailVerificationCodeSeconds = 600;
// Wrong checks a code survives; the one that reaches this count drops the code.
inline constexpr std::int64_t kEmailVerificationMaxWrongChecks = 5;
inline constexpr char kEmailVerificationSubject[] = "验证你的电子邮件 / Verify your email";
// Store key of password-reset codes; they live and count wrong checks as verification codes.
inline constexpr char kPasswordResetCodePrefix[] = "password_reset_code:";
inline constexpr char kPasswordResetSubject[] = "重置你的密码 / Reset your password";
// How recent a sign-in lets an account without a password delete itself.
inline constexpr std::int64_t kRecentSignInSeconds = 600;

class UserService {
 public:
  // Finds the account by user name or e-mail address and checks the password: 404 "not found"
  // for no account, 500 for a wrong password or any failure.
  Result<UserLoginResp> UserLogin(const UserLoginReq& req) const;

  // 403 "access forbidden" when registration is off; 403 "Invalid email verification code";
  // 409 "Username or email already exists"; 500 for any failure.
  Result<UserRegisterResp> UserRegister(const UserRegisterReq& req) const;

  // An access token (TOKEN_DURATION hours) and a refresh token (REFRESH_TOKEN_DURATION hours),
  // both stateful and bound to one new session row of the account, which records `origin`.
  // 500 "internal server error", with the cause kept, when either cannot be signed or the
  // session cannot be saved; logs nothing.
  Result<TokenPair> generate2Token(std::uint64_t user_id, const SessionOrigin& origin) const;
  Result<TokenPair> generate2Token(std::uint64_t user_id) const;

  // 400 "user_id is required" for id 0, 404 "not found" for no such user. The e-mail address is
  // answered only to the account itself and to an admin; anyone else gets it empty.
  Result<GetUserResp> GetUser(const GetUserReq& req) const;

  // Sets the non-empty ones of user name, nickname, avatar address and gender of user `req.ID`.
  Result<UpdateUserResp> UpdateUser(const UpdateUserReq& req) const;

  // Ends the sessions named by the valid stateful tokens among the request's two, so that their
  // tokens admit no further request. Tokens that do not verify are left alone.
  Result<void> UserLogout(const UserLogoutReq& req) const;

  // Checks the current password (403 "access forbidden" when it does not match, also for an
  // account without one), stores the new one and ends every other session of the account.
  Result<void> ChangePassword(const ChangePasswordReq& req) const;

  // Mails a reset code when a live account has the address; the same answer either way. 500
  // only when the code cannot be drawn or stored.
  Result<VerifyEmailResp> RequestPasswordReset(const PasswordResetRequestReq& req) const;

  // Sets the password of the account with the address when `code` is its live reset code, and
  // ends every session of the account; the code is used up. 403 "Invalid email verification
  // code" for a wrong code (the fifth wrong one drops it) or an unknown address.
  Result<void> ResetPassword(const PasswordResetReq& req) const;

  // The caller's live sessions, oldest first, the caller's own marked.
  Result<SessionsResp> ListSessions(const SessionsReq& req) const;
  // Ends one of the caller's sessions; 404 "not found" when it has no such live session.
  Result<void> EndSession(const EndSessionReq& req) const;
  // Ends every session of the caller but the one it came with.
  Result<void> EndOtherSessions(const SessionsReq& req) const;

  // Soft-deletes the caller's own account (403 "access forbidden" for another id), ends its
  // sessions and removes its provider links. The password must match, or, for an account
  // without one, the caller's session must have begun within kRecentSignInSeconds.
  Result<void> DeleteUser(const DeleteUserReq& req) const;

  // Stores a new code for the address for ten minutes and mails it; 500 when the mail cannot be
  // rendered or sent (the code stays stored), with one error line that names the cause.
  Result<VerifyEmailResp> RequestVerifyEmail(const VerifyEmailReq& req) const;

  // Success when `code` is the address's live code. A mismatch is the ServiceError 403
  // "Invalid email verification code"; a failing store is a plain error. A successful check
  // leaves the code in place; the fifth wrong check drops it.
  Result<void> verifyEmail(std::string_view email, std::string_view code) const;
};

}  // namespace folio::accounts
