// The account service: password sign-in, registration, token pairs, profiles, sign-out and
// e-mail verification codes. It has no fields; every setting is read when an operation runs.
// Every error it returns carries a frame::ServiceError (status and client message).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

class UserService {
 public:
  // Finds the account by user name or e-mail address and checks the password: 404 "not found"
  // for no account, 500 for a wrong password or any failure.
  Result<UserLoginResp> UserLogin(const UserLoginReq& req) const;

  // 403 "access forbidden" when registration is off; 403 "Invalid email verification code";
  // 409 "Username or email already exists"; 500 for any failure.
  Result<UserRegisterResp> UserRegister(const UserRegisterReq& req) const;

  // An access token (TOKEN_DURATION hours, not stateful) and a refresh token
  // (REFRESH_TOKEN_DURATION hours, stateful, with a new session row). 500 "internal server
  // error", with the cause kept, when either cannot be signed or the session cannot be saved;
  // logs nothing.
  Result<TokenPair> generate2Token(std::uint64_t user_id) const;

  // 400 "user_id is required" for id 0, 404 "not found" for no such user.
  Result<GetUserResp> GetUser(const GetUserReq& req) const;

  // Sets the non-empty ones of user name, nickname, avatar address and gender of user `req.ID`.
  Result<UpdateUserResp> UpdateUser(const UpdateUserReq& req) const;

  // Ends the sessions named by the valid stateful tokens among the request's two, so that their
  // refresh tokens admit no further request. Tokens that do not verify are left alone.
  Result<void> UserLogout(const UserLogoutReq& req) const;

  // Stores a new code for the address for ten minutes and mails it; 500 when the mail cannot be
  // rendered or sent (the code stays stored), with one error line that names the cause.
  Result<VerifyEmailResp> RequestVerifyEmail(const VerifyEmailReq& req) const;

  // Success when `code` is the address's live code. A mismatch is the ServiceError 403
  // "Invalid email verification code"; a failing store is a plain error. A successful check
  // leaves the code in place; the fifth wrong check drops it.
  Result<void> verifyEmail(std::string_view email, std::string_view code) const;
};

}  // namespace folio::accounts
