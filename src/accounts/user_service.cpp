#include "accounts/user_service.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <chrono>
#include <utility>

#include "accounts/email.hpp"
#include "accounts/template_renderer.hpp"
#include "frame/env.hpp"
#include "frame/log.hpp"
#include "frame/service_error.hpp"
#include "persistence/errors.hpp"
#include "persistence/session_repo.hpp"
#include "persistence/user_repo.hpp"
#include "security/jwt.hpp"
#include "security/kv_store.hpp"
#include "security/password.hpp"
#include "security/random_strings.hpp"

namespace folio::accounts {
namespace {

using frame::Env;
using frame::ErrForbidden;
using frame::ErrInternalServer;
using frame::ErrNotFound;
namespace errs = frame::errs;
namespace model = persistence::model;

constexpr std::int64_t kSessionKeyLength = 64;
constexpr std::int64_t kVerificationCodeLength = 6;
constexpr char kVerificationCodeCharset[] = "0123456789abcdef";
constexpr char kChecksPrefix[] = "email_verification_checks:";
constexpr char kMatchesPrefix[] = "email_verification_matches:";
constexpr char kMailTitle[] = "Folio";
constexpr char kMailDetails[] = "您正在注册 Folio 账号。";

std::chrono::hours Hours(std::string_view key, std::int64_t default_hours) {
  return std::chrono::hours(Env.GetAsInt(key, default_hours));
}

// Answered as ErrInternalServer; the cause is kept for the caller's log line.
Error InternalServerError(Error cause) {
  return errs::New(500, "internal server error", std::move(cause));
}

Error InvalidVerificationCode() { return errs::New(403, "Invalid email verification code"); }

bool SecretsEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A counter's value; an absent one reads 0.
Result<std::int64_t> ReadCount(security::KVStore& store, const std::string& key) {
  auto value = store.Get(key);
  if (!value) return value.error();
  if (!value->has_value()) return 0;
  std::int64_t n = 0;
  const std::string& text = **value;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Error("verification counter is not a number");
  }
  return n;
}

// A new code starts with no checks counted. The counters are reset first: a check that runs in
// between then counts against the new code and never adds to its allowance.
Result<void> StoreCode(const std::string& email, const std::string& code) {
  security::KVStore& store = security::KV.GetInstance();
  if (auto reset = store.Delete(kChecksPrefix + email); !reset) return reset;
  if (auto reset = store.Delete(kMatchesPrefix + email); !reset) return reset;
  return store.Set(kEmailVerificationCodePrefix + email, code,
                   std::chrono::seconds(kEmailVerificationCodeSeconds));
}

Result<std::string> SignedClaims(std::uint64_t user_id, std::string session_key, bool stateful,
                                 std::chrono::seconds duration) {
  return security::Jwt.NewClaims(user_id, std::move(session_key), stateful, duration).ToString();
}

}  // namespace

Result<TokenPair> UserService::generate2Token(std::uint64_t user_id) const {
  auto token = SignedClaims(user_id, "", false, Hours("TOKEN_DURATION", 24));
  if (!token) return InternalServerError(token.error());
  auto session_key = security::Strings.GenerateRandomString(kSessionKeyLength);
  if (!session_key) return InternalServerError(session_key.error());
  auto refresh_token =
      SignedClaims(user_id, *session_key, true, Hours("REFRESH_TOKEN_DURATION", 30));
  if (!refresh_token) return InternalServerError(refresh_token.error());
  if (auto saved = persistence::repo::Session.SaveSession(*session_key); !saved) {
    return InternalServerError(saved.error());
  }
  return TokenPair{std::move(*token), std::move(*refresh_token)};
}

Result<UserLoginResp> UserService::UserLogin(const UserLoginReq& req) const {
  auto user = persistence::repo::User.GetUserByUsernameOrEmail(req.Username);
  if (!user) {
    if (user.error().Is(persistence::RecordNotFound())) return ErrNotFound();
    return ErrInternalServer();
  }
  if (!security::Password.VerifyPassword(req.Password, user->Password, Env.Get("PASSWORD_SALT"))) {
    return ErrInternalServer();
  }
  auto tokens = generate2Token(user->ID);
  if (!tokens) {
    log::Error("Failed to generate tokens: " + tokens.error().Text());
    return ErrInternalServer();
  }
  return UserLoginResp{std::move(tokens->Token), std::move(tokens->RefreshToken), ToDto(*user)};
}

Result<UserRegisterResp> UserService::UserRegister(const UserRegisterReq& req) const {
  if (!Env.GetAsBool("ENABLE_REGISTER", true)) return ErrForbidden();
  if (Env.GetAsBool("ENABLE_EMAIL_VERIFICATION", true)) {
    if (auto verified = verifyEmail(req.Email, req.VerificationCode); !verified) {
      if (verified.error().Find<frame::ServiceError>()) return verified.error();
      log::Error("Failed to verify email:" + verified.error().Text());
      return ErrInternalServer();
    }
  }
  auto username_taken = persistence::repo::User.CheckUsernameExists(req.Username);
  if (!username_taken) return ErrInternalServer();
  auto email_taken = persistence::repo::User.CheckEmailExists(req.Email);
  if (!email_taken) return ErrInternalServer();
  if (*username_taken || *email_taken) return errs::New(409, "Username or email already exists");

  auto hash = security::Password.HashPassword(req.Password, Env.Get("PASSWORD_SALT"));
  if (!hash) {
    log::Error("Failed to hash password:" + hash.error().Text());
    return ErrInternalServer();
  }
  model::User user;
  user.Username = req.Username;
  user.Nickname = req.Nickname;
  user.Email = req.Email;
  user.Role = "user";
  user.Password = std::move(*hash);
  if (auto created = persistence::repo::User.CreateUser(user); !created) {
    return ErrInternalServer();
  }
  auto tokens = generate2Token(user.ID);
  if (!tokens) {
    log::Error("Failed to generate tokens:" + tokens.error().Text());
    return ErrInternalServer();
  }
  return UserRegisterResp{std::move(tokens->Token), std::move(tokens->RefreshToken), ToDto(user)};
}

Result<GetUserResp> UserService::GetUser(const GetUserReq& req) const {
  if (req.UserID == 0) return errs::New(400, "user_id is required");
  auto user = persistence::repo::User.GetUserByID(req.UserID);
  if (!user) {
    if (user.error().Is(persistence::RecordNotFound())) return ErrNotFound();
    log::Error("Failed to get user by ID:" + user.error().Text());
    return ErrInternalServer();
  }
  return GetUserResp{ToDto(*user)};
}

Result<UpdateUserResp> UserService::UpdateUser(const UpdateUserReq& req) const {
  model::User user;
  user.ID = req.ID;
  user.Username = req.Username;
  user.Nickname = req.Nickname;
  user.AvatarUrl = req.AvatarUrl;
  user.Gender = req.Gender;
  if (auto updated = persistence::repo::User.UpdateUser(user); !updated) {
    log::Error("Failed to update user:" + updated.error().Text());
    return ErrInternalServer();
  }
  return UpdateUserResp{};
}

Result<void> UserService::UserLogout(const UserLogoutReq& req) const {
  for (const std::string* token : {&req.Token, &req.RefreshToken}) {
    auto claims = security::Jwt.ParseJsonWebTokenWithoutState(*token);
    if (!claims || !claims->Stateful) continue;
    if (auto ended = persistence::repo::Session.SoftDeleteSession(claims->SessionKey); !ended) {
      log::Error("Failed to end session: " + ended.error().Text());
      return ErrInternalServer();
    }
  }
  return Ok();
}

Result<VerifyEmailResp> UserService::RequestVerifyEmail(const VerifyEmailReq& req) const {
  auto code = security::Strings.GenerateRandomStringWithCharset(kVerificationCodeLength,
                                                                kVerificationCodeCharset);
  if (!code) {
    log::Error("Failed to generate verification code: " + code.error().Text());
    return ErrInternalServer();
  }
  if (auto stored = StoreCode(req.Email, *code); !stored) {
    log::Error("Failed to store verification code: " + stored.error().Text());
    return ErrInternalServer();
  }
  const TemplateData data = {
      {"Email", req.Email},
      {"VerifyCode", *code},
      {"Expire", std::int64_t{kEmailVerificationCodeSeconds / 60}},
      {"Title", std::string(kMailTitle)},
      {"Details", std::string(kMailDetails)},
  };
  auto content = RenderTemplate("email/verification-code.tmpl", data);
  // The mail's failures reach only the log; the text carries no credential.
  if (!content) {
    log::Error("Failed to render verification email: " + content.error().Text());
    return InternalServerError(content.error());
  }
  if (auto sent = Email.SendEmail(Email.GetEmailConfigFromEnv(), req.Email,
                                  kEmailVerificationSubject, *content, true);
      !sent) {
    log::Error("Failed to send verification email: " + sent.error().Text());
    return InternalServerError(sent.error());
  }
  return VerifyEmailResp{true};
}

Result<void> UserService::verifyEmail(std::string_view email, std::string_view code) const {
  security::KVStore& store = security::KV.GetInstance();
  const std::string code_key = kEmailVerificationCodePrefix + std::string(email);
  auto stored = store.Get(code_key);
  if (!stored) return stored.error();
  if (!stored->has_value()) return InvalidVerificationCode();

  // Every check takes a slot before it compares, so parallel guesses cannot outrun the limit;
  // matching checks give their slot back through the match count. A check that finds no slot
  // left is refused without comparing.
  const std::string checks_key = kChecksPrefix + std::string(email);
  const std::string matches_key = kMatchesPrefix + std::string(email);
  const auto lifetime = std::chrono::seconds(kEmailVerificationCodeSeconds);
  auto checks = store.Increment(checks_key, lifetime);
  if (!checks) return checks.error();
  auto matches = ReadCount(store, matches_key);
  if (!matches) return matches.error();
  const std::int64_t wrong_before = *checks - 1 - *matches;
  if (wrong_before >= kEmailVerificationMaxWrongChecks) return InvalidVerificationCode();

  if (SecretsEqual(**stored, code)) {
    if (auto counted = store.Increment(matches_key, lifetime); !counted) return counted.error();
    return Ok();
  }
  if (wrong_before + 1 >= kEmailVerificationMaxWrongChecks) {
    if (auto dropped = store.Delete(code_key); !dropped) return dropped.error();
  }
  return InvalidVerificationCode();
}

}  // namespace folio::accounts
