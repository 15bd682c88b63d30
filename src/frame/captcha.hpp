// The captcha gate and its verification call. The settings are read once, when the gate is
// made; the development pass-code is read at each guarded request, in development mode only.
#pragma once

#include <string>
#include <string_view>

#include "frame/context.hpp"
#include "frame/env.hpp"
#include "frame/http_client.hpp"
#include "frame/result.hpp"

namespace folio::frame {

struct CaptchaConfig {
  std::string Type;        // CAPTCHA_TYPE: "disable", "hcaptcha", "recaptcha" or "turnstile"
  std::string SiteSecret;  // CAPTCHA_SITE_SECRET: carried, never used
  std::string SecretKey;   // CAPTCHA_SECRET_KEY: sent with every verification
  // CAPTCHA_VERIFY_URL: when non-empty, the whole verification address, replacing the service's
  // public one (self-hosted verifiers, tests).
  std::string VerifyUrl;
};

class CaptchaUtils {
 public:
  // The settings from the environment; CAPTCHA_TYPE defaults to "disable".
  CaptchaConfig GetCaptchaConfigFromEnv() const;

  // True when the service confirms `captcha_token`. "disable" confirms without a call. An
  // unknown type fails with "invalid captcha type: <type>"; a failed call, a JSON reply that is
  // not an object, or an XML reply fails with the cause. A status of 400 or above, or a reply
  // without the JSON boolean true in "success", is false. Each answered call writes one
  // debugging line of the reply's members, in name order, to standard output.
  Result<bool> VerifyCaptcha(const CaptchaConfig& config, std::string_view captcha_token) const;
  Result<bool> VerifyCaptcha(const CaptchaConfig& config, std::string_view captcha_token,
                             const HttpOptions& options) const;
};

inline constexpr CaptchaUtils Captcha{};

// The gate, with the settings read from the environment now. In development mode a token equal
// to CAPTCHA_DEV_PASSCODE passes without verification.
Handler UseCaptcha(Mode mode = Mode::kProduction);
// The gate with given settings and client limits.
Handler UseCaptcha(CaptchaConfig config, HttpOptions options, Mode mode = Mode::kProduction);

}  // namespace folio::frame
