/*
 * Carries out the account operations: sign-in, registration, profile reads and changes, password
 * change and reset, session control and deletion. Requests are checked against the input rules
 * and, where mail or passwords are at stake, the throttle, before anything is written; the
 * repositories hold the lasting state and the key-value store holds mailed codes with their
 * counters. Sessions live in the database and in a per-process cache, so code that ends one writes
 * the database first and then marks the cache. Unexpected failures are answered as a general
 * server error, while expected refusals keep their own status.
 */
#include "accounts/user_service.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "accounts/audit.hpp"
#include "accounts/email.hpp"
#include "accounts/folded_names.hpp"
#include "accounts/input_rules.hpp"
#include "accounts/session_cache.hpp"
#include "accounts/sign_in_throttle.hpp"
#include "accounts/template_renderer.hpp"
#include "frame/env.hpp"
#include "frame/log.hpp"
#include "frame/secret_compare.hpp"
#include "frame/service_error.hpp"
#include "persistence/errors.hpp"
#include "persistence/session_repo.hpp"
#include "persistence/user_cache.hpp"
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
// A session row keeps this much of the browser's User-Agent.
constexpr std::size_t kMaxUserAgentBytes = 512;
constexpr std::int64_t kVerificationCodeLength = 6;
constexpr char kVerificationCodeCharset[] = "0123456789abcdef";
constexpr char kChecksPrefix[] = "email_verification_checks:";
constexpr char kMatchesPrefix[] = "email_verification_matches:";
// Registration and reset count under separate prefixes, so wrong guesses at one kind of code use
// up nothing of the other.
constexpr char kResetChecksPrefix[] = "password_reset_checks:";
constexpr char kResetMatchesPrefix[] = "password_reset_matches:";
constexpr char kMailTitle[] = "Folio";
constexpr char kMailDetails[] = "您正在注册 Folio 账号。";
constexpr char kResetMailDetails[] = "您正在重置 Folio 账号的密码。";

std::chrono::hours Hours(std::string_view key, std::int64_t default_hours) {
  return std::chrono::hours(Env.GetAsInt(key, default_hours));
}

// Answered as ErrInternalServer; the cause is kept for the caller's log line.
Error InternalServerError(Error cause) {
  return errs::New(500, "internal server error", std::move(cause));
}

// One answer for a missing code, a wrong code, used-up checks and, in ResetPassword, a missing
// account, so the caller cannot tell these cases apart. It is a ServiceError, which is how callers
// separate a refusal from a store failure.
Error InvalidVerificationCode() { return errs::New(403, "Invalid email verification code"); }

// The store keys of one kind of mailed code: the code and its two counters.
struct CodeKeys {
  std::string code;
  // Counts the checks that found a live code, matching ones included; the wrong ones are this
  // count less `matches`.
  std::string checks;
  std::string matches;
};

// The address goes into the keys as given, without folding case, so a code must be checked with
// the same spelling it was requested with.
CodeKeys VerificationKeys(std::string_view email) {
  return {kEmailVerificationCodePrefix + std::string(email), kChecksPrefix + std::string(email),
          kMatchesPrefix + std::string(email)};
}

CodeKeys ResetKeys(std::string_view email) {
  return {kPasswordResetCodePrefix + std::string(email), kResetChecksPrefix + std::string(email),
          kResetMatchesPrefix + std::string(email)};
}

// A counter's value; an absent one reads 0.
Result<std::int64_t> ReadCount(security::KVStore& store, const std::string& key) {
  auto value = store.Get(key);
  if (!value) return value.error();
  if (!value->has_value()) return 0;
  std::int64_t n = 0;
  const std::string& text = **value;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be a number: "12x" fails here, where reading just its leading digits would
  // give 12.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Error("verification counter is not a number");
  }
  return n;
}

// A new code starts with no checks counted. The counters are reset first: a check that runs in
// between then counts against the new code and never adds to its allowance.
Result<void> StoreCode(const CodeKeys& keys, const std::string& code) {
  security::KVStore& store = security::KV.GetInstance();
  if (auto reset = store.Delete(keys.checks); !reset) return reset;
  if (auto reset = store.Delete(keys.matches); !reset) return reset;
  // Reached after both counters were deleted without error; if either delete fails, the new code
  // is not stored.
  return store.Set(keys.code, code, std::chrono::seconds(kEmailVerificationCodeSeconds));
}

// Success when `code` is the live code under `keys`. A mismatch is the ServiceError 403
// "Invalid email verification code"; a failing store is a plain error. The check that reaches
// the wrong-check limit drops the code.
Result<void> CheckCode(const CodeKeys& keys, std::string_view code) {
  security::KVStore& store = security::KV.GetInstance();
  auto stored = store.Get(keys.code);
  if (!stored) return stored.error();
  // Without a live code the check ends before it takes a slot, so the counters stay as they are.
  if (!stored->has_value()) return InvalidVerificationCode();

  // Every check takes a slot before it compares, so parallel guesses cannot outrun the limit;
  // matching checks give their slot back through the match count. A check that finds no slot
  // left is refused without comparing.
  const auto lifetime = std::chrono::seconds(kEmailVerificationCodeSeconds);
  auto checks = store.Increment(keys.checks, lifetime);
  if (!checks) return checks.error();
  auto matches = ReadCount(store, keys.matches);
  if (!matches) return matches.error();
  // The wrong checks before this one: the count so far, less this check's own slot and the
  // matches. If this is the fourth check and one earlier check matched, 4 - 1 - 1 gives 2. A
  // matching check that has not yet been added to the match count is read as a wrong one, so
  // parallel checks err towards refusal.
  const std::int64_t wrong_before = *checks - 1 - *matches;
  if (wrong_before >= kEmailVerificationMaxWrongChecks) return InvalidVerificationCode();

  if (frame::SecretsEqual(**stored, code)) {
    // The code stays live after a match, so a registration that fails at a later step can be
    // repeated with it; ResetPassword drops its code itself. If the match cannot be counted, the
    // check fails even though the code was right.
    if (auto counted = store.Increment(keys.matches, lifetime); !counted) return counted.error();
    return Ok();
  }
  // Adds this wrong check to the earlier ones. With a limit of 5, the check that finds 4 before it
  // drops the code, and those after it end at the missing code above.
  if (wrong_before + 1 >= kEmailVerificationMaxWrongChecks) {
    if (auto dropped = store.Delete(keys.code); !dropped) return dropped.error();
  }
  return InvalidVerificationCode();
}

// What tells the two code mails apart.
struct CodeMail {
  const char* kind;  // for the log
  const char* details;
  const char* subject;
};
constexpr CodeMail kVerificationMail{"verification", kMailDetails, kEmailVerificationSubject};
constexpr CodeMail kResetMail{"password reset", kResetMailDetails, kPasswordResetSubject};

// Renders the code mail and sends it. The mail's failures reach only the log; the text carries
// no credential.
Result<void> MailCode(const std::string& email, const std::string& code, const CodeMail& mail) {
  // These names must cover the fields the template uses, since rendering fails at the first one
  // without a value. Expire is in whole minutes, rounded down (90 seconds would read 1), and its
  // explicit integer type selects the number alternative of TemplateValue.
  const TemplateData data = {
      {"Email", email},
      {"VerifyCode", code},
      {"Expire", std::int64_t{kEmailVerificationCodeSeconds / 60}},
      {"Title", std::string(kMailTitle)},
      {"Details", std::string(mail.details)},
  };
  auto content = RenderTemplate("email/verification-code.tmpl", data);
  if (!content) {
    log::Error(std::string("Failed to render ") + mail.kind + " email: " + content.error().Text());
    return content.error();
  }
  auto sent = Email.SendEmail(Email.GetEmailConfigFromEnv(), email, mail.subject, *content, true);
  if (!sent) {
    log::Error(std::string("Failed to send ") + mail.kind + " email: " + sent.error().Text());
  }
  // Each caller decides what a failure means: RequestVerifyEmail answers it as a server error,
  // RequestPasswordReset discards it. It has been logged by then, so neither logs it again.
  return sent;
}

// Six characters out of sixteen give 16^6 = 16,777,216 possible codes, so the protection against
// guessing rests on the limit in CheckCode and on the code's short lifetime.
Result<std::string> DrawCode() {
  return security::Strings.GenerateRandomStringWithCharset(kVerificationCodeLength,
                                                           kVerificationCodeCharset);
}

Error Conflict() { return errs::New(409, "Username or email already exists"); }

// Ends the sessions of `keys` in this process's cache too; the others see it within the bound.
void ForgetSessions(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) Sessions().MarkEnded(key);
}

// Ends every session of the account but `keep_key`; logs and answers 500 when that fails.
Result<void> EndSessionsOf(std::uint64_t user_id, std::string_view keep_key) {
  auto ended = persistence::repo::Session.EndSessionsOfUser(user_id, keep_key);
  if (!ended) {
    log::Error("Failed to end sessions: " + ended.error().Text());
    return ErrInternalServer();
  }
  // The cache is told after the database has ended the sessions, and with exactly the keys the
  // repository returned. Callers that spare no session pass an empty `keep_key`.
  ForgetSessions(*ended);
  return Ok();
}

// The hash of a new password; logs and answers 500 when hashing fails.
Result<std::string> HashNewPassword(std::string_view password) {
  auto hash = security::Password.HashPassword(password, Env.Get("PASSWORD_SALT"));
  if (!hash) {
    log::Error("Failed to hash password:" + hash.error().Text());
    return ErrInternalServer();
  }
  return std::move(*hash);
}

// The account a sign-in names. Text with "@" is an address first: exactly as stored, then with
// letter case ignored; only then a user name (accounts from before names lost "@"). A user name
// is looked up as given, then as registration would have stored it.
Result<model::User> FindSignInAccount(const std::string& text) {
  const auto& users = persistence::repo::User;
  // True for a found account and also for an error other than "not found". Such an error stops the
  // search at once, so a failing database is not mistaken for an unknown name.
  auto found_or_error = [](const Result<model::User>& r) {
    return r || !r.error().Is(persistence::RecordNotFound());
  };
  if (text.find('@') != std::string::npos) {
    auto exact = users.GetUserByEmail(text);
    if (found_or_error(exact)) return exact;
    auto folded = users.GetUserByEmailFold(FoldCase(text));
    if (found_or_error(folded)) return folded;
  }
  auto by_name = users.GetUserByUsername(text);
  if (found_or_error(by_name)) return by_name;
  auto normal = NormalizeUsername(text);
  // A second query is made when normalising changed the text; otherwise it would repeat the one
  // above. Text that cannot be normalised is no valid name, so the "not found" from the first
  // lookup stands.
  if (normal && *normal != text) return users.GetUserByUsername(*normal);
  return by_name;
}

Result<std::string> SignedClaims(std::uint64_t user_id, std::string session_key, bool stateful,
                                 std::chrono::seconds duration) {
  return security::Jwt.NewClaims(user_id, std::move(session_key), stateful, duration).ToString();
}

}  // namespace

Result<TokenPair> UserService::generate2Token(std::uint64_t user_id,
                                              const SessionOrigin& origin) const {
  auto session_key = security::Strings.GenerateRandomString(kSessionKeyLength);
  if (!session_key) return InternalServerError(session_key.error());
  // Both tokens name the session, so that ending it refuses whichever cookie carries them.
  auto token = SignedClaims(user_id, *session_key, true, Hours("TOKEN_DURATION", 24));
  if (!token) return InternalServerError(token.error());
  auto refresh_token =
      SignedClaims(user_id, *session_key, true, Hours("REFRESH_TOKEN_DURATION", 30));
  if (!refresh_token) return InternalServerError(refresh_token.error());
  model::Session session;
  session.SessionKey = *session_key;
  session.UserID = user_id;
  session.UserAgent = origin.UserAgent.substr(0, kMaxUserAgentBytes);
  session.ClientAddress = origin.ClientAddress;
  // The row is written last, once both tokens are signed, so a signing failure leaves no session
  // without an owner. The tokens are in turn returned after the row is saved, so a client does not
  // receive a pair whose session is missing.
  if (auto saved = persistence::repo::Session.CreateSession(session); !saved) {
    return InternalServerError(saved.error());
  }
  return TokenPair{std::move(*token), std::move(*refresh_token)};
}

Result<TokenPair> UserService::generate2Token(std::uint64_t user_id) const {
  return generate2Token(user_id, SessionOrigin{});
}

Result<UserLoginResp> UserService::UserLogin(const UserLoginReq& req) const {
  if (req.Username.empty()) return InvalidField("username", "required");
  if (req.Password.empty()) return InvalidField("password", "required");
  const auto now = std::chrono::system_clock::now();
  const std::string& address = req.Origin.ClientAddress;
  auto user = FindSignInAccount(req.Username);
  if (!user) {
    // A database failure says nothing about the credentials, so it is neither counted against the
    // address nor audited as a failed sign-in.
    if (!user.error().Is(persistence::RecordNotFound())) return ErrInternalServer();
    // With no account to count against, an unknown name is throttled by address alone, and the
    // audit entry carries no user id.
    if (auto allowed = Throttle.CheckAddress(address, now); !allowed) return allowed.error();
    Throttle.RecordFailure(address, now);
    RecordAudit(audit_kind::kSignInFailedPassword, std::nullopt, req.Origin);
    return ErrNotFound();
  }
  // Asked before the password is verified, so a refused attempt ends without telling whether the
  // password was right.
  if (auto allowed = Throttle.BeginAttempt(user->ID, address, now); !allowed) {
    return allowed.error();
  }
  if (!security::Password.VerifyPassword(req.Password, user->Password, Env.Get("PASSWORD_SALT"))) {
    Throttle.RecordFailure(address, now);
    RecordAudit(audit_kind::kSignInFailedPassword, user->ID, req.Origin);
    return ErrInternalServer();
  }
  // The password has been proved by now, so a failure to issue tokens below does not count as a
  // failed sign-in.
  Throttle.RecordSuccess(user->ID, address);
  auto tokens = generate2Token(user->ID, req.Origin);
  if (!tokens) {
    log::Error("Failed to generate tokens: " + tokens.error().Text());
    return ErrInternalServer();
  }
  RecordAudit(audit_kind::kSignInPassword, user->ID, req.Origin);
  return UserLoginResp{std::move(tokens->Token), std::move(tokens->RefreshToken), ToDto(*user)};
}

Result<UserRegisterResp> UserService::UserRegister(const UserRegisterReq& req) const {
  if (!Env.GetAsBool("ENABLE_REGISTER", true)) return ErrForbidden();
  // The field rules run before the mailed code is checked, so a request with, say, a nickname that
  // does not fit uses up none of the code's checks.
  auto username = NormalizeUsername(req.Username);
  if (!username) return std::move(username).error();
  if (auto fits = CheckNickname(req.Nickname); !fits) return fits.error();
  if (auto fits = CheckEmail(req.Email); !fits) return fits.error();
  if (auto fits = CheckNewPassword(req.Password); !fits) return fits.error();
  if (Env.GetAsBool("ENABLE_EMAIL_VERIFICATION", true)) {
    if (auto verified = verifyEmail(req.Email, req.VerificationCode); !verified) {
      // A ServiceError is a refused code and goes to the client as it is; anything else is a store
      // failure, which is logged and answered in general terms.
      if (verified.error().Find<frame::ServiceError>()) return verified.error();
      log::Error("Failed to verify email:" + verified.error().Text());
      return ErrInternalServer();
    }
  }
  model::User user;
  user.Username = std::move(*username);
  user.Nickname = req.Nickname;
  user.Email = req.Email;
  user.Role = "user";
  // Needs Username and Email already set. Uniqueness is tested on the folded forms, so two
  // spellings that differ in letter case count as the same name.
  const FoldedNames folded = FoldNames(user);
  auto username_taken = persistence::repo::User.CheckUsernameFoldTaken(folded.Username);
  if (!username_taken) return ErrInternalServer();
  auto email_taken = persistence::repo::User.CheckEmailFoldTaken(folded.Email);
  if (!email_taken) return ErrInternalServer();
  if (*username_taken || *email_taken) return Conflict();

  auto hash = security::Password.HashPassword(req.Password, Env.Get("PASSWORD_SALT"));
  if (!hash) {
    log::Error("Failed to hash password:" + hash.error().Text());
    return ErrInternalServer();
  }
  user.Password = std::move(*hash);
  // The checks above give a clear answer in the ordinary case, but the unique index decides. The
  // id is not set before this call, and the tokens and the audit entry below use it.
  if (auto created = persistence::repo::User.CreateUser(user); !created) {
    // A registration that raced this one past the checks took the name first.
    if (persistence::IsUniqueViolation(created.error())) return Conflict();
    return ErrInternalServer();
  }
  if (auto saved = SaveFoldedNames(user); !saved) {
    log::Error("Failed to save folded names:" + saved.error().Text());
    return ErrInternalServer();
  }
  auto tokens = generate2Token(user.ID, req.Origin);
  if (!tokens) {
    log::Error("Failed to generate tokens:" + tokens.error().Text());
    return ErrInternalServer();
  }
  RecordAudit(audit_kind::kRegister, user.ID, req.Origin);
  return UserRegisterResp{std::move(tokens->Token), std::move(tokens->RefreshToken), ToDto(user)};
}

Result<GetUserResp> UserService::GetUser(const GetUserReq& req) const {
  if (req.UserID == 0) return errs::New(400, "user_id is required");
  auto user = persistence::repo::CachedUserByID(req.UserID);
  if (!user) {
    if (user.error().Is(persistence::RecordNotFound())) return ErrNotFound();
    log::Error("Failed to get user by ID:" + user.error().Text());
    return ErrInternalServer();
  }
  // A separate value, so clearing the address below does not touch the cached record.
  UserDto dto = ToDto(**user);
  // ViewerID 0 stands for no viewer. It cannot equal UserID here, because a UserID of 0 was
  // refused above, so an anonymous request does not pass as the owner.
  bool may_see_email = req.ViewerID == req.UserID;
  if (!may_see_email && req.ViewerID != 0) {
    auto viewer = persistence::repo::CachedUserByID(req.ViewerID);
    // A viewer that cannot be loaded hides the address instead of failing the request.
    may_see_email = viewer && (*viewer)->Role == "admin";
  }
  if (!may_see_email) dto.Email.clear();
  return GetUserResp{std::move(dto)};
}

Result<UpdateUserResp> UserService::UpdateUser(const UpdateUserReq& req) const {
  model::User user;
  user.ID = req.ID;
  // An empty name means no new name was asked for: the checks here and the folded names below are
  // then skipped.
  if (!req.Username.empty()) {
    auto username = NormalizeUsername(req.Username);
    if (!username) return std::move(username).error();
    user.Username = std::move(*username);
    auto taken = persistence::repo::User.CheckUsernameFoldTaken(FoldCase(user.Username), req.ID);
    if (!taken) {
      log::Error("Failed to update user:" + taken.error().Text());
      return ErrInternalServer();
    }
    if (*taken) return Conflict();
  }
  if (auto fits = CheckNickname(req.Nickname); !fits) return fits.error();
  user.Nickname = req.Nickname;
  user.AvatarUrl = req.AvatarUrl;
  user.Gender = req.Gender;
  if (auto updated = persistence::repo::User.UpdateUser(user); !updated) {
    // A name taken between the check and the write meets the unique index.
    if (persistence::IsUniqueViolation(updated.error())) return Conflict();
    log::Error("Failed to update user:" + updated.error().Text());
    return ErrInternalServer();
  }
  if (!user.Username.empty()) {
    // `user` holds the changed fields alone and has no Email, while the folded names cover both
    // name and address, so the full row is read back first. If the row has gone in the meantime
    // there is nothing to fold, and the update still answers success.
    auto stored = persistence::repo::User.GetUserByID(req.ID);
    if (stored) {
      if (auto saved = SaveFoldedNames(*stored); !saved) {
        log::Error("Failed to save folded names:" + saved.error().Text());
        return ErrInternalServer();
      }
    } else if (!stored.error().Is(persistence::RecordNotFound())) {
      log::Error("Failed to update user:" + stored.error().Text());
      return ErrInternalServer();
    }
  }
  return UpdateUserResp{};
}

Result<void> UserService::UserLogout(const UserLogoutReq& req) const {
  std::optional<std::uint64_t> user_id;
  for (const std::string* token : {&req.Token, &req.RefreshToken}) {
    auto claims = security::Jwt.ParseJsonWebTokenWithoutState(*token);
    // An absent or unreadable token is passed over, so signing out with neither token succeeds and
    // is audited without a user id. The first token that parses supplies the id.
    if (!claims) continue;
    if (!user_id) user_id = claims->UserID;
    if (!claims->Stateful) continue;
    // Both tokens of a pair carry the same session key, so an ordinary sign-out comes through here
    // twice with one key. A database failure returns before the cache is marked and before the
    // audit entry.
    if (auto ended = persistence::repo::Session.SoftDeleteSession(claims->SessionKey); !ended) {
      log::Error("Failed to end session: " + ended.error().Text());
      return ErrInternalServer();
    }
    Sessions().MarkEnded(claims->SessionKey);
  }
  RecordAudit(audit_kind::kSignOut, user_id, req.Origin);
  return Ok();
}

Result<VerifyEmailResp> UserService::RequestVerifyEmail(const VerifyEmailReq& req) const {
  if (auto fits = CheckEmail(req.Email); !fits) return fits.error();
  // Counted before the code is drawn, so a throttled request leaves an earlier code and its
  // counters in place.
  if (auto allowed =
          Throttle.CountMailRequest(req.Origin.ClientAddress, std::chrono::system_clock::now());
      !allowed) {
    return allowed.error();
  }
  auto code = DrawCode();
  if (!code) {
    log::Error("Failed to generate verification code: " + code.error().Text());
    return ErrInternalServer();
  }
  // The code is stored before it is mailed, so it already works when the mail arrives. If sending
  // fails, the stored code stays until it expires or the next request replaces it.
  if (auto stored = StoreCode(VerificationKeys(req.Email), *code); !stored) {
    log::Error("Failed to store verification code: " + stored.error().Text());
    return ErrInternalServer();
  }
  if (auto mailed = MailCode(req.Email, *code, kVerificationMail); !mailed) {
    return InternalServerError(mailed.error());
  }
  return VerifyEmailResp{true};
}

Result<void> UserService::verifyEmail(std::string_view email, std::string_view code) const {
  return CheckCode(VerificationKeys(email), code);
}

Result<void> UserService::ChangePassword(const ChangePasswordReq& req) const {
  if (auto fits = CheckNewPassword(req.NewPassword); !fits) return fits.error();
  auto user = persistence::repo::User.GetUserByID(req.By.UserID);
  if (!user) {
    if (user.error().Is(persistence::RecordNotFound()))
      return errs::New(401, "unauthorized access");
    return ErrInternalServer();
  }
  // An account without a password is refused here, because there is nothing to compare the current
  // password with.
  if (user->Password.empty() ||
      !security::Password.VerifyPassword(req.CurrentPassword, user->Password,
                                         Env.Get("PASSWORD_SALT"))) {
    return ErrForbidden();
  }
  auto hash = HashNewPassword(req.NewPassword);
  if (!hash) return hash.error();
  if (auto set = persistence::repo::User.SetPassword(user->ID, *hash); !set) {
    log::Error("Failed to set password: " + set.error().Text());
    return ErrInternalServer();
  }
  // The new password is in force from here on, so it is audited before the sessions are ended;
  // should ending them fail, the caller gets an error although the password has changed.
  RecordAudit(audit_kind::kPasswordChange, user->ID, req.By.Origin);
  // A caller admitted by a token that names no session keeps nothing: every session ends.
  return EndSessionsOf(user->ID, req.By.SessionKey);
}

Result<VerifyEmailResp> UserService::RequestPasswordReset(
    const PasswordResetRequestReq& req) const {
  if (auto fits = CheckEmail(req.Email); !fits) return fits.error();
  if (auto allowed =
          Throttle.CountMailRequest(req.Origin.ClientAddress, std::chrono::system_clock::now());
      !allowed) {
    return allowed.error();
  }
  auto user = persistence::repo::User.GetUserByEmail(req.Email);
  if (!user) {
    // An unknown address gets the same success answer as a known one. The throttle has already
    // counted the request, so asking for unknown addresses is limited as well.
    if (user.error().Is(persistence::RecordNotFound())) return VerifyEmailResp{true};
    log::Error("Failed to find the account of a reset request: " + user.error().Text());
    return ErrInternalServer();
  }
  auto code = DrawCode();
  if (!code) {
    log::Error("Failed to generate reset code: " + code.error().Text());
    return ErrInternalServer();
  }
  if (auto stored = StoreCode(ResetKeys(req.Email), *code); !stored) {
    log::Error("Failed to store reset code: " + stored.error().Text());
    return ErrInternalServer();
  }
  // A failed send is logged; answering it would tell which addresses exist.
  (void)MailCode(req.Email, *code, kResetMail);
  return VerifyEmailResp{true};
}

Result<void> UserService::ResetPassword(const PasswordResetReq& req) const {
  // Checked before the code, so a new password that breaks the rules does not use up one of the
  // code's checks.
  if (auto fits = CheckNewPassword(req.NewPassword); !fits) return fits.error();
  const CodeKeys keys = ResetKeys(req.Email);
  if (auto checked = CheckCode(keys, req.Code); !checked) {
    if (checked.error().Find<frame::ServiceError>()) return checked.error();
    log::Error("Failed to check reset code: " + checked.error().Text());
    return ErrInternalServer();
  }
  auto user = persistence::repo::User.GetUserByEmail(req.Email);
  if (!user) {
    if (user.error().Is(persistence::RecordNotFound())) return InvalidVerificationCode();
    return ErrInternalServer();
  }
  auto hash = HashNewPassword(req.NewPassword);
  if (!hash) return hash.error();
  if (auto set = persistence::repo::User.SetPassword(user->ID, *hash); !set) {
    log::Error("Failed to set password: " + set.error().Text());
    return ErrInternalServer();
  }
  // The code is spent; a failure to drop it leaves it to its lifetime.
  (void)security::KV.GetInstance().Delete(keys.code);
  RecordAudit(audit_kind::kPasswordReset, user->ID, req.Origin);
  return EndSessionsOf(user->ID, "");
}

Result<SessionsResp> UserService::ListSessions(const SessionsReq& req) const {
  auto sessions = persistence::repo::Session.ListSessions(req.By.UserID);
  if (!sessions) {
    log::Error("Failed to list sessions: " + sessions.error().Text());
    return ErrInternalServer();
  }
  SessionsResp resp;
  resp.Sessions.reserve(sessions->size());
  for (const model::Session& s : *sessions) {
    // The last value marks the session the caller is using. A caller whose token names no session
    // has an empty key, and the first test keeps that from matching a row.
    resp.Sessions.push_back({s.ID, s.CreatedAt, s.LastUsedAt, s.UserAgent, s.ClientAddress,
                             !req.By.SessionKey.empty() && s.SessionKey == req.By.SessionKey});
  }
  return resp;
}

Result<void> UserService::EndSession(const EndSessionReq& req) const {
  auto key = persistence::repo::Session.EndSessionByID(req.By.UserID, req.SessionID);
  if (!key) {
    if (key.error().Is(persistence::RecordNotFound())) return ErrNotFound();
    log::Error("Failed to end session: " + key.error().Text());
    return ErrInternalServer();
  }
  // The request names a session by its row id, but the cache works by session key, which is why
  // the repository hands the key back.
  Sessions().MarkEnded(*key);
  RecordAudit(audit_kind::kSessionEnd, req.By.UserID, req.By.Origin);
  return Ok();
}

Result<void> UserService::EndOtherSessions(const SessionsReq& req) const {
  // With an empty SessionKey there is none to spare, and the caller's sessions all end. A failure
  // returns before the audit entry is written.
  if (auto ended = EndSessionsOf(req.By.UserID, req.By.SessionKey); !ended) return ended;
  RecordAudit(audit_kind::kSessionEnd, req.By.UserID, req.By.Origin);
  return Ok();
}

Result<void> UserService::DeleteUser(const DeleteUserReq& req) const {
  if (req.By.UserID != req.ID) return ErrForbidden();
  auto user = persistence::repo::User.GetUserByID(req.ID);
  if (!user) {
    if (user.error().Is(persistence::RecordNotFound())) return ErrNotFound();
    return ErrInternalServer();
  }
  if (user->Password.empty()) {
    // Without a password, only a sign-in made moments ago vouches for the caller.
    if (req.By.SessionKey.empty()) return ErrForbidden();
    // The session's age is taken from CreatedAt, not from its last use: with a bound of 300
    // seconds, one opened 200 seconds ago is accepted and one opened 400 seconds ago is refused,
    // however recently it was used. A failed lookup refuses too.
    auto session = persistence::repo::Session.GetLiveSession(req.By.SessionKey, req.ID);
    if (!session || std::chrono::system_clock::now() - session->CreatedAt >
                        std::chrono::seconds(kRecentSignInSeconds)) {
      return ErrForbidden();
    }
  } else if (!security::Password.VerifyPassword(req.Password, user->Password,
                                                Env.Get("PASSWORD_SALT"))) {
    return ErrForbidden();
  }
  // Sessions end first: a deleted account must never be left with one that admits.
  if (auto ended = EndSessionsOf(req.ID, ""); !ended) return ended;
  if (auto deleted = persistence::repo::User.SoftDeleteUser(req.ID); !deleted) {
    log::Error("Failed to delete account: " + deleted.error().Text());
    return ErrInternalServer();
  }
  RecordAudit(audit_kind::kAccountDelete, req.ID, req.By.Origin);
  // A second pass, because a sign-in could have opened a session between the first pass and the
  // deletion. If it fails, the caller gets an error although the account is already deleted and
  // audited.
  return EndSessionsOf(req.ID, "");
}

}  // namespace folio::accounts
