// The mail sender: settings read from the environment at each use, and one mail per call over a
// connection of its own.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "accounts/smtp_client.hpp"
#include "frame/result.hpp"

namespace folio::accounts {

// Where nothing listens: the .invalid top-level domain never resolves.
inline constexpr char kDefaultEmailHost[] = "smtp.example.invalid";

struct EmailConfig {
  bool Enable = false;
  std::string Username;
  std::string Address;  // the sender
  std::string Host = kDefaultEmailHost;
  std::int64_t Port = 587;
  std::string Password;
  bool SSL = true;  // implicit TLS; port 465 means it too
};

class EmailUtils {
 public:
  // EMAIL_ENABLE, EMAIL_USERNAME, EMAIL_ADDRESS, EMAIL_HOST, EMAIL_PORT, EMAIL_PASSWORD and
  // EMAIL_SSL, each falling back to its default when empty or unparsable. Never fails.
  EmailConfig GetEmailConfigFromEnv() const;

  // Sends `content` as a quoted-printable text/html (`is_html`) or text/plain body with
  // `subject` to the one address `target`. Succeeds without doing anything when sending is
  // disabled; every failure reads "发送邮件失败: <cause>".
  Result<void> SendEmail(const EmailConfig& email_config, std::string_view target,
                         std::string_view subject, std::string_view content, bool is_html) const;
};

inline constexpr EmailUtils Email{};

// SendEmail with the transport limits and the message date given.
Result<void> SendEmailWith(const EmailConfig& email_config, std::string_view target,
                           std::string_view subject, std::string_view content, bool is_html,
                           const SmtpLimits& limits, std::time_t now);

}  // namespace folio::accounts
