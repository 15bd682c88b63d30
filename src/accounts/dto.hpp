// The account bodies on the wire: request records bound from JSON, result records of the
// account service, and UserDto, the only form in which a user leaves the server.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>

#include "accounts/audit.hpp"
#include "frame/context.hpp"
#include "frame/result.hpp"
#include "persistence/records.hpp"

namespace folio::accounts {

struct UserDto {
  std::uint64_t ID = 0;
  std::string Username;
  std::string Nickname;
  std::string AvatarUrl;
  std::string Email;
  std::string Gender;
  std::string Role;
};

// The seven public fields of `user`; never its password hash or times.
UserDto ToDto(const persistence::model::User& user);

// Where a new session comes from, as its row and the audit trail record it; not bound from the
// body.
using SessionOrigin = AuditSource;

struct UserLoginReq {
  std::string Username;  // a user name or an e-mail address
  std::string Password;
  SessionOrigin Origin = {};
};

struct UserRegisterReq {
  std::string Username;
  std::string Nickname;
  std::string Password;
  std::string Email;
  std::string VerificationCode;
  SessionOrigin Origin = {};
};

struct VerifyEmailReq {
  std::string Email;
  SessionOrigin Origin = {};
};

struct GetUserReq {
  std::uint64_t UserID = 0;
  std::uint64_t ViewerID = 0;  // the signed-in caller; 0 for none. Not bound from the body.
};

struct UpdateUserReq {
  std::uint64_t ID = 0;
  std::string Username;
  std::string Nickname;
  std::string AvatarUrl;
  std::string Gender;
};

// The cookies that a sign-out ends; not bound from the body.
struct UserLogoutReq {
  std::string Token;
  std::string RefreshToken;
  SessionOrigin Origin = {};
};

struct UserLoginResp {
  std::string Token;
  std::string RefreshToken;
  UserDto User;
};

using UserRegisterResp = UserLoginResp;

struct GetUserResp {
  UserDto User;
};

struct UpdateUserResp {};

struct VerifyEmailResp {
  bool Success = false;
};

// Each fails with the ServiceError 400 "invalid request parameters" when the body cannot be bound
// (see frame/bind.hpp); the record is otherwise filled from the body's keys, and its Origin from
// the request.
Result<UserLoginReq> BindUserLoginReq(const frame::Context& c);
Result<UserRegisterReq> BindUserRegisterReq(const frame::Context& c);
Result<VerifyEmailReq> BindVerifyEmailReq(const frame::Context& c);
Result<UpdateUserReq> BindUpdateUserReq(const frame::Context& c);

// {"id":…,"username":…,"nickname":…,"avatar_url":…,"email":…,"gender":…,"role":…}
boost::json::value ToJson(const UserDto& user);
// What a sign-in answers: {"token":…,"user":{…}}; the refresh token travels only in its cookie.
boost::json::value ToJson(const UserLoginResp& resp);
// The user's public view alone.
boost::json::value ToJson(const GetUserResp& resp);
// {"user":null}
boost::json::value ToJson(const UpdateUserResp& resp);
// {"success":…}
boost::json::value ToJson(const VerifyEmailResp& resp);

}  // namespace folio::accounts
