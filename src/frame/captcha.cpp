/*
 * Asks an outside service whether a captcha token is genuine and turns the answer into a gate for
 * request handlers. The gate takes the token from a request header and goes on without a call when
 * verification is disabled or the development pass-code matches; otherwise it posts the token with
 * the secret. The reply is decoded to a JSON object, printed as one line and reduced to yes or no:
 * an error is answered with 500, a no with 403. A gate keeps its own copy of the settings, so
 * later changes to them in the environment do not reach it.
 */
#include "frame/captcha.hpp"

#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <utility>

#include "frame/env.hpp"
#include "frame/envelope.hpp"
#include "frame/http_json.hpp"
#include "frame/log.hpp"
#include "frame/secret_compare.hpp"

namespace folio::frame {
namespace {

constexpr std::string_view kHeader = "X-Captcha-Token";
constexpr std::string_view kFailed = "Captcha verification failed";

// The empty view marks an unknown type, which VerifyCaptcha turns into an error. "disable" has no
// endpoint either, so it must be handled before this call.
std::string_view PublicEndpoint(std::string_view type) {
  if (type == "hcaptcha") return "https://hcaptcha.com/siteverify";
  if (type == "recaptcha") return "https://www.google.com/recaptcha/api/siteverify";
  if (type == "turnstile") return "https://challenges.cloudflare.com/turnstile/v0/siteverify";
  return {};
}

// Control characters are written as \xNN so that the line stays one line.
void AppendText(std::string& out, std::string_view s) {
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
    // the cast leaves UTF-8 text as it is.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      // Room for four characters and the terminating zero: a line feed becomes \x0a.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
}

// map[name:value ...] with members in ascending name order, [a b] for arrays, <nil> for null.
void AppendDebug(std::string& out, const boost::json::value& v) {
  // {"b":true,"a":null} comes out as map[a:<nil> b:true]. Strings are written without quotes;
  // numbers and booleans take the default branch and keep their JSON spelling.
  switch (v.kind()) {
    case boost::json::kind::object: {
      // Holds views and pointers into `v`, which must stay unchanged until the loop below is done.
      std::map<std::string_view, const boost::json::value*> sorted;
      for (const auto& member : v.get_object()) sorted[member.key()] = &member.value();
      out += "map[";
      bool first = true;
      for (const auto& [name, value] : sorted) {
        if (!first) out.push_back(' ');
        first = false;
        AppendText(out, name);
        out.push_back(':');
        AppendDebug(out, *value);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendDebug(out, item);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::string:
      AppendText(out, v.get_string());
      break;
    case boost::json::kind::null:
      out += "<nil>";
      break;
    default:
      out += boost::json::serialize(v);
      break;
  }
}

// The reply as an object under the service's content-type rules.
Result<boost::json::object> DecodeReply(const HttpResponse& reply) {
  // An empty object has no "success", so a status such as 302 ends as not verified instead of as
  // an error. VerifyCaptcha has already dealt with 400 and above.
  if (reply.status < 200 || reply.status > 299) return boost::json::object();
  if (DeclaresJson(reply.content_type)) {
    auto parsed = ParseJson(reply.body);
    if (!parsed) return std::move(parsed).error();
    if (!parsed->is_object()) return Error("captcha reply is not a JSON object");
    return std::move(parsed->get_object());
  }
  if (DeclaresXml(reply.content_type)) {
    return Error("captcha reply has the unsupported content type " + reply.content_type);
  }
  // A reply declared as neither JSON nor XML counts as not verified, even if its body happens to
  // hold JSON.
  return boost::json::object();
}

}  // namespace

CaptchaConfig CaptchaUtils::GetCaptchaConfigFromEnv() const {
  return CaptchaConfig{
      .Type = Env.Get("CAPTCHA_TYPE", "disable"),
      .SiteSecret = Env.Get("CAPTCHA_SITE_SECRET"),
      .SecretKey = Env.Get("CAPTCHA_SECRET_KEY"),
      .VerifyUrl = Env.Get("CAPTCHA_VERIFY_URL"),
  };
}

Result<bool> CaptchaUtils::VerifyCaptcha(const CaptchaConfig& config,
                                         std::string_view captcha_token) const {
  return VerifyCaptcha(config, captcha_token, HttpOptions{});
}

Result<bool> CaptchaUtils::VerifyCaptcha(const CaptchaConfig& config,
                                         std::string_view captcha_token,
                                         const HttpOptions& options) const {
  if (config.Type == "disable") return true;
  std::string_view endpoint = PublicEndpoint(config.Type);
  // Checked even when VerifyUrl is set: the override changes where the call goes, not which types
  // are accepted.
  if (endpoint.empty()) return Error("invalid captcha type: " + config.Type);
  std::string url = config.VerifyUrl.empty() ? std::string(endpoint) : config.VerifyUrl;

  auto reply =
      HttpPostForm(url, {{"response", std::string(captcha_token)}, {"secret", config.SecretKey}},
                   {{"Accept", "application/json"}}, options);
  if (!reply) return std::move(reply).error();
  // Returns before the body is decoded or printed, so an error page that is not valid JSON still
  // yields a plain no.
  if (reply->status >= 400) return false;

  auto object = DecodeReply(*reply);
  if (!object) return std::move(object).error();
  std::string line;
  AppendDebug(line, *object);
  // One write per line, so that the line does not interleave with the statement log.
  line.push_back('\n');
  log::WriteAll(STDOUT_FILENO, line);

  const boost::json::value* success = object->if_contains("success");
  // The order matters, since get_bool() requires a boolean. A "success" of "true" or 1 counts as
  // no.
  return success != nullptr && success->is_bool() && success->get_bool();
}

Handler UseCaptcha(Mode mode) {
  return UseCaptcha(Captcha.GetCaptchaConfigFromEnv(), HttpOptions{}, mode);
}

Handler UseCaptcha(CaptchaConfig config, HttpOptions options, Mode mode) {
  // The handler outlives this call, so it captures the settings and options by value.
  return [config = std::move(config), options, mode](Context& c) {
    std::string token(c.Header(kHeader));
    if (mode == Mode::kDevelopment) {
      std::string passcode = Env.Get("CAPTCHA_DEV_PASSCODE");
      // Without the check for an empty pass-code, a request that sends no token would match it and
      // pass.
      if (!passcode.empty() && SecretsEqual(token, passcode)) {
        c.Next();
        return;
      }
    }
    auto ok = Captcha.VerifyCaptcha(config, token, options);
    // `!ok` means that no verdict was reached, while `*ok` is the verdict itself; testing `ok`
    // alone would let refused tokens through.
    if (!ok) {
      // The cause goes to the log; the client gets the same text as for a refusal, under a
      // different status.
      log::Error("Captcha verification error:" + ok.error().Text());
      resps::Custom(c, 500, kFailed, boost::json::value());
      return;
    }
    if (*ok) {
      c.Next();
      return;
    }
    log::Warn("Captcha verification failed for token:" + token);
    resps::Custom(c, 403, kFailed, boost::json::value());
  };
}

}  // namespace folio::frame
