#include "oidc/oidc_login_service.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/audit.hpp"
#include "accounts/folded_names.hpp"
#include "accounts/input_rules.hpp"
#include "accounts/user_service.hpp"
#include "frame/env.hpp"
#include "frame/log.hpp"
#include "frame/service_error.hpp"
#include "oidc/oidc_client.hpp"
#include "oidc/pkce.hpp"
#include "oidc/redirect_uri.hpp"
#include "oidc/url.hpp"
#include "persistence/errors.hpp"
#include "persistence/user_repo.hpp"
#include "security/kv_store.hpp"
#include "security/random_strings.hpp"

namespace folio::oidc {
namespace {

using frame::ErrInternalServer;
namespace model = persistence::model;
namespace repo = persistence::repo;

// Suffixed names tried for a new account before the sign-in gives up.
constexpr int kUsernameSuffixTries = 20;

// Logs "<prefix> <cause>" and answers 500.
Error Fail(std::string_view prefix, const Error& cause) {
  log::Error(std::string(prefix) + " " + cause.Text());
  return ErrInternalServer();
}

// What an authorization link needs besides the record: its state and, with PKCE, the challenge.
struct LinkSecrets {
  std::string state;
  std::optional<std::string> challenge;
};

// A state's stored value: the provider's name, after the browser binding and a unit separator
// when states are bound (no binding holds the separator; provider names do not either).
constexpr char kBindingSeparator = '\x1f';

std::string StateValue(const std::string& name, const std::string& binding) {
  if (binding.empty()) return name;
  return binding + kBindingSeparator + name;
}

bool IsWellFormedBinding(std::string_view binding) {
  return binding.size() == static_cast<std::size_t>(kOidcBindingLength) &&
         std::all_of(binding.begin(), binding.end(),
                     [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; });
}

bool SecretsEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Whether a stored state value admits a callback for `name` from a browser with `binding`.
bool StateAdmits(const std::string& stored, const OidcLoginReq& req, bool bind) {
  const std::size_t sep = stored.find(kBindingSeparator);
  if (sep == std::string::npos) return !bind && stored == req.Name;
  if (stored.compare(sep + 1, std::string::npos, req.Name) != 0) return false;
  return !bind || (!req.Binding.empty() && SecretsEqual(stored.substr(0, sep), req.Binding));
}

Error InvalidState() { return frame::errs::New(403, "invalid oidc state"); }

Result<LinkSecrets> StoreLinkSecrets(security::KVStore& store, const std::string& name,
                                     const std::string& binding, bool pkce) {
  auto state = security::Strings.GenerateRandomString(kOidcStateLength);
  if (!state) return std::move(state).error();
  LinkSecrets secrets{std::move(*state), std::nullopt};
  if (pkce) {
    auto verifier = security::Strings.GenerateRandomString(kPkceVerifierLength);
    if (!verifier) return std::move(verifier).error();
    auto challenge = PkceChallengeS256(*verifier);
    if (!challenge) return std::move(challenge).error();
    auto kept =
        store.Set(kOidcPkcePrefix + secrets.state, std::move(*verifier), kOidcStateLifetime);
    if (!kept) return std::move(kept).error();
    secrets.challenge = std::move(*challenge);
  }
  if (auto kept = store.Set(kOidcStatePrefix + secrets.state, StateValue(name, binding),
                            kOidcStateLifetime);
      !kept) {
    return std::move(kept).error();
  }
  return secrets;
}

// An address is matched against existing accounts only when the provider gave one and did not
// say that it is unverified: otherwise anyone could claim another's address at a lax provider.
Result<void> CheckEmailTrusted(const UserInfo& info) {
  if (info.Email.empty()) return Error("the identity provider sent no e-mail address");
  if (info.EmailVerified == false) {
    return Error("the identity provider has not verified the e-mail address");
  }
  return Ok();
}

Result<void> LinkAccount(const model::OidcConfig& config, const UserInfo& info,
                         std::uint64_t user_id, const accounts::AuditSource& source) {
  model::UserOpenID link;
  link.UserID = user_id;
  link.Issuer = config.Issuer;
  link.Sub = info.Sub;
  if (auto saved = repo::User.CreateOrUpdateUserOpenID(link); !saved) {
    return Fail("Failed to create or update user OpenID:", saved.error());
  }
  accounts::RecordAudit(accounts::audit_kind::kProviderLink, user_id, source);
  return Ok();
}

// At most `max` characters of valid UTF-8 text.
std::string CutToCharacters(const std::string& text, std::size_t max) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == max) {
      return text.substr(0, i);
    }
  }
  return text;
}

// User names to try for a new account, best first: the identity's name and its
// preferred_username where they keep the rules ("user" when neither does), then the first of them
// with a numeric suffix. Two people with one display name at one provider both get an account.
std::vector<std::string> UsernameCandidates(const UserInfo& info) {
  std::vector<std::string> out;
  for (const std::string* raw : {&info.Name, &info.PreferredUsername}) {
    auto normal = accounts::NormalizeUsername(*raw);
    if (normal && std::find(out.begin(), out.end(), *normal) == out.end()) {
      out.push_back(std::move(*normal));
    }
  }
  if (out.empty()) out.emplace_back("user");
  const std::string base = out.front();
  for (int n = 2; n <= kUsernameSuffixTries + 1; ++n) {
    std::string suffix = std::to_string(n);
    suffix.insert(suffix.begin(), ' ');
    out.push_back(CutToCharacters(base, accounts::kUsernameMaxLength - suffix.size()) + suffix);
  }
  return out;
}

// A new account from the claims, under the first candidate name that is free. A name that
// another account took between the check and the write (or that a removed account keeps) meets
// the unique index, and the next candidate is tried.
Result<model::User> CreateAccount(const UserInfo& info) {
  for (const std::string& name : UsernameCandidates(info)) {
    model::User user;
    user.Username = name;
    user.Nickname = accounts::CheckNickname(info.Name) ? info.Name : name;
    user.AvatarUrl = info.Picture;
    user.Email = info.Email;
    auto taken = repo::User.CheckUsernameFoldTaken(accounts::FoldNames(user).Username);
    if (!taken) return Fail("Failed to create user:", taken.error());
    if (*taken) continue;
    auto created = repo::User.CreateUser(user);
    if (created) {
      if (auto saved = accounts::SaveFoldedNames(user); !saved) {
        return Fail("Failed to create user:", saved.error());
      }
      return user;
    }
    if (!persistence::IsUniqueViolation(created.error())) {
      return Fail("Failed to create user:", created.error());
    }
  }
  return Fail("Failed to create user:", Error("no free user name for the identity"));
}

// The account of this identity: the linked one, else the one with its e-mail address (linked
// now), else a new one made from the claims (linked now). An existing account is never changed.
Result<model::User> FindOrCreateAccount(const model::OidcConfig& config, const UserInfo& info,
                                        const accounts::AuditSource& source) {
  auto link = repo::User.GetUserOpenIDByIssuerAndSub(config.Issuer, info.Sub);
  if (link) {
    auto user = repo::User.GetUserByID(link->UserID);
    if (!user) return ErrInternalServer();
    return user;
  }
  if (!link.error().Is(persistence::RecordNotFound())) return ErrInternalServer();

  if (auto trusted = CheckEmailTrusted(info); !trusted) {
    return Fail("Failed to get user by email:", trusted.error());
  }
  // The address as stored, then with letter case ignored, as a sign-in by address finds it.
  auto existing = repo::User.GetUserByEmail(info.Email);
  if (!existing && existing.error().Is(persistence::RecordNotFound())) {
    existing = repo::User.GetUserByEmailFold(accounts::FoldCase(info.Email));
  }
  if (existing) {
    if (auto linked = LinkAccount(config, info, existing->ID, source); !linked) {
      return linked.error();
    }
    return existing;
  }
  if (!existing.error().Is(persistence::RecordNotFound())) {
    return Fail("Failed to get user by email:", existing.error());
  }

  auto user = CreateAccount(info);
  if (!user) return user;
  if (auto linked = LinkAccount(config, info, user->ID, source); !linked) return linked.error();
  return user;
}

}  // namespace

Result<ListOidcConfigResp> OidcLoginService::ListOidcConfigs(const ListOidcConfigReq& req) const {
  auto configs = repo::User.ListOidcConfigs(true);
  if (!configs) return ErrInternalServer();
  ListOidcConfigResp resp;
  if (configs->empty()) return resp;
  const bool pkce = frame::Env.GetAsBool("OIDC_PKCE", false);
  // A browser that already holds a binding keeps it, so that lists fetched in two tabs both work.
  if (frame::Env.GetAsBool("OIDC_BIND_STATE", true)) {
    if (IsWellFormedBinding(req.Binding)) {
      resp.Binding = req.Binding;
    } else {
      auto drawn = security::Strings.GenerateRandomString(kOidcBindingLength);
      if (!drawn) return Fail("Failed to store OIDC state:", drawn.error());
      resp.Binding = std::move(*drawn);
    }
  }
  security::KVStore& store = security::KV.GetInstance();
  for (const model::OidcConfig& config : *configs) {
    auto secrets = StoreLinkSecrets(store, config.Name, resp.Binding, pkce);
    if (!secrets) return Fail("Failed to store OIDC state:", secrets.error());
    std::map<std::string, std::string> params = {
        {"response_type", "code"},      {"scope", "openid email profile"},
        {"client_id", config.ClientID}, {"redirect_uri", RedirectUriFor(config.Name)},
        {"state", secrets->state},
    };
    if (secrets->challenge) {
      params["code_challenge"] = *secrets->challenge;
      params["code_challenge_method"] = "S256";
    }
    OidcConfigDto dto = ToDto(config);
    dto.LoginUrl = Url.BuildUrl(config.AuthorizationEndpoint, params);
    resp.OidcConfigs.push_back(std::move(dto));
  }
  return resp;
}

Result<OidcLoginResp> OidcLoginService::OidcLogin(const OidcLoginReq& req) const {
  security::KVStore& store = security::KV.GetInstance();
  const std::string state_key = kOidcStatePrefix + req.State;
  auto issued_for = store.Get(state_key);
  if (!issued_for) return Fail("Failed to read OIDC state:", issued_for.error());
  const bool bind = frame::Env.GetAsBool("OIDC_BIND_STATE", true);
  if (!issued_for->has_value() || !StateAdmits(**issued_for, req, bind)) return InvalidState();
  // Single use: of callbacks that race with one state, only the first to count it goes on.
  auto uses = store.Increment(kOidcStateUsedPrefix + req.State, kOidcStateLifetime);
  if (!uses) return Fail("Failed to read OIDC state:", uses.error());
  if (*uses != 1) return InvalidState();

  auto config = repo::User.GetOidcConfigByName(req.Name);
  if (!config) {
    if (config.error().Is(persistence::RecordNotFound())) {
      return frame::errs::New(404, "OIDC configuration not found");
    }
    return ErrInternalServer();
  }

  // A link made with PKCE left its verifier beside the state; one made without it did not.
  auto verifier = store.Get(kOidcPkcePrefix + req.State);
  if (!verifier) return Fail("Failed to read OIDC state:", verifier.error());
  for (const std::string& key : {state_key, kOidcPkcePrefix + req.State}) {
    if (auto dropped = store.Delete(key); !dropped) {
      return Fail("Failed to delete OIDC state:", dropped.error());
    }
  }

  auto token = Oidc.RequestToken(config->TokenEndpoint, config->ClientID, config->ClientSecret,
                                 req.Code, RedirectUriFor(req.Name), verifier->value_or(""),
                                 OidcUtils::DefaultOptions());
  if (!token) return Fail("Failed to request OIDC token:", token.error());

  auto info = Oidc.RequestUserInfo(config->UserInfoEndpoint, token->AccessToken);
  if (!info) return Fail("Failed to request OIDC user info:", info.error());
  // Every identity of a provider has a subject; without one, all would share one link.
  if (info->Sub.empty()) {
    return Fail("Failed to request OIDC user info:", Error("the reply carries no subject"));
  }

  auto user = FindOrCreateAccount(*config, *info, req.Origin);
  if (!user) {
    accounts::RecordAudit(accounts::audit_kind::kSignInFailedOidc, std::nullopt, req.Origin);
    return std::move(user).error();
  }

  auto tokens = accounts::UserService{}.generate2Token(user->ID, req.Origin);
  if (!tokens) return Fail("Failed to generate tokens:", tokens.error());
  accounts::RecordAudit(accounts::audit_kind::kSignInOidc, user->ID, req.Origin);
  return OidcLoginResp{std::move(tokens->Token), std::move(tokens->RefreshToken),
                       accounts::ToDto(*user)};
}

}  // namespace folio::oidc
