#include "oidc/oidc_login_service.hpp"

#include <map>
#include <optional>
#include <utility>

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

Result<LinkSecrets> StoreLinkSecrets(security::KVStore& store, const std::string& name, bool pkce) {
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
  if (auto kept = store.Set(kOidcStatePrefix + secrets.state, name, kOidcStateLifetime); !kept) {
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
                         std::uint64_t user_id) {
  model::UserOpenID link;
  link.UserID = user_id;
  link.Issuer = config.Issuer;
  link.Sub = info.Sub;
  if (auto saved = repo::User.CreateOrUpdateUserOpenID(link); !saved) {
    return Fail("Failed to create or update user OpenID:", saved.error());
  }
  return Ok();
}

// The account of this identity: the linked one, else the one with its e-mail address (linked
// now), else a new one made from the claims (linked now). An existing account is never changed.
Result<model::User> FindOrCreateAccount(const model::OidcConfig& config, const UserInfo& info) {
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
  auto existing = repo::User.GetUserByEmail(info.Email);
  if (existing) {
    if (auto linked = LinkAccount(config, info, existing->ID); !linked) return linked.error();
    return existing;
  }
  if (!existing.error().Is(persistence::RecordNotFound())) {
    return Fail("Failed to get user by email:", existing.error());
  }

  model::User user;
  user.Username = info.Name;
  user.Nickname = info.Name;
  user.AvatarUrl = info.Picture;
  user.Email = info.Email;
  if (auto created = repo::User.CreateUser(user); !created) {
    return Fail("Failed to create user:", created.error());
  }
  if (auto linked = LinkAccount(config, info, user.ID); !linked) return linked.error();
  return user;
}

}  // namespace

Result<ListOidcConfigResp> OidcLoginService::ListOidcConfigs() const {
  auto configs = repo::User.ListOidcConfigs(true);
  if (!configs) return ErrInternalServer();
  ListOidcConfigResp resp;
  if (configs->empty()) return resp;
  const bool pkce = frame::Env.GetAsBool("OIDC_PKCE", false);
  security::KVStore& store = security::KV.GetInstance();
  for (const model::OidcConfig& config : *configs) {
    auto secrets = StoreLinkSecrets(store, config.Name, pkce);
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
  auto issued_for = store.Get(kOidcStatePrefix + req.State);
  if (!issued_for) return Fail("Failed to read OIDC state:", issued_for.error());
  if (!issued_for->has_value() || **issued_for != req.Name) {
    return frame::errs::New(403, "invalid oidc state");
  }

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

  auto user = FindOrCreateAccount(*config, *info);
  if (!user) return std::move(user).error();

  auto tokens = accounts::UserService{}.generate2Token(user->ID, req.Origin);
  if (!tokens) return Fail("Failed to generate tokens:", tokens.error());
  return OidcLoginResp{std::move(tokens->Token), std::move(tokens->RefreshToken),
                       accounts::ToDto(*user)};
}

}  // namespace folio::oidc
