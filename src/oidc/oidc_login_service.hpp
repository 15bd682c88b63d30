// Sign-in through identity providers, the two sign-in operations beside the account service: the
// provider list with its authorization links, and the callback that exchanges the code, fetches
// the claims and links or creates the account, then issues tokens through the account service.
// Like it, it has no fields and reads every setting when an operation runs. Every error it
// returns carries a frame::ServiceError.
#pragma once

#include <chrono>
#include <cstdint>

#include "frame/result.hpp"
#include "oidc/oidc_dto.hpp"

namespace folio::oidc {

// Store entries of an authorization link: the provider's name under the state, and with PKCE
// on, the code verifier under a key of its own, so that the state's value stays the bare name.
inline constexpr char kOidcStatePrefix[] = "oidc_state:";
inline constexpr char kOidcPkcePrefix[] = "oidc_pkce:";
// Counts the callbacks that used a state, so that only the first one goes on.
inline constexpr char kOidcStateUsedPrefix[] = "oidc_state_used:";
inline constexpr std::chrono::seconds kOidcStateLifetime{300};
inline constexpr std::int64_t kOidcStateLength = 32;
inline constexpr std::int64_t kPkceVerifierLength = 64;

class OidcLoginService {
 public:
  // Every enabled provider's public view with a fresh authorization link, whose state is stored
  // for 300 seconds. With OIDC_PKCE true each link also carries an S256 challenge. Unless
  // OIDC_BIND_STATE is false, the states are bound to resp.Binding (the request's well-formed
  // binding, or a new one), which the answer sets as the "oidc_binding" cookie. 500 "internal
  // server error" when the providers cannot be read (nothing logged) or a state not stored.
  Result<ListOidcConfigResp> ListOidcConfigs(const ListOidcConfigReq& req = {}) const;

  // 403 "invalid oidc state" for a state that is unknown, expired, already used, issued for
  // another name or (unless OIDC_BIND_STATE is false) for another browser's binding; the state
  // is deleted by the first callback that gets past these checks;
  // 404 "OIDC configuration not found"; 500 "internal server error" for every other failure,
  // logged where the cause is the provider's or a write's. An identity without a link is matched
  // to an account by e-mail only when the provider gave an address and did not deny verifying
  // it; otherwise the sign-in fails with 500.
  Result<OidcLoginResp> OidcLogin(const OidcLoginReq& req) const;
};

}  // namespace folio::oidc
