/*
 * Turns a target, subject and content into one SMTP hand-over and counts the outcome. SendEmail
 * fills in the default limits and the current time; SendEmailWith then builds the MIME message,
 * copies host, credentials and envelope addresses into a request and gives it to SmtpSend. The
 * settings arrive as an argument, so a caller first needs an EmailConfig, for example from
 * GetEmailConfigFromEnv.
 */
#include "accounts/email.hpp"

#include "accounts/mime.hpp"
#include "frame/env.hpp"
#include "frame/log.hpp"
#include "frame/metrics.hpp"

namespace folio::accounts {

EmailConfig EmailUtils::GetEmailConfigFromEnv() const {
  using frame::Env;
  EmailConfig config;
  config.Enable = Env.GetAsBool("EMAIL_ENABLE", false);
  config.Username = Env.Get("EMAIL_USERNAME");
  config.Address = Env.Get("EMAIL_ADDRESS");
  config.Host = Env.Get("EMAIL_HOST", kDefaultEmailHost);
  config.Port = Env.GetAsInt("EMAIL_PORT", 587);
  config.Password = Env.Get("EMAIL_PASSWORD");
  config.SSL = Env.GetAsBool("EMAIL_SSL", true);
  return config;
}

Result<void> EmailUtils::SendEmail(const EmailConfig& email_config, std::string_view target,
                                   std::string_view subject, std::string_view content,
                                   bool is_html) const {
  return SendEmailWith(email_config, target, subject, content, is_html, SmtpLimits{},
                       std::time(nullptr));
}

Result<void> SendEmailWith(const EmailConfig& email_config, std::string_view target,
                           std::string_view subject, std::string_view content, bool is_html,
                           const SmtpLimits& limits, std::time_t now) {
  // A disabled configuration returns before a message is built: neither counter moves, and the
  // result is the same as for an accepted mail.
  if (!email_config.Enable) return Ok();
  MailMessage message;
  message.from = email_config.Address;
  message.to = std::string(target);
  message.subject = std::string(subject);
  message.body = std::string(content);
  message.is_html = is_html;
  message.date = FormatLocalMailDate(now);

  SmtpRequest request;
  request.host = email_config.Host;
  request.port = email_config.Port;
  // Port 465 forces implicit TLS even when SSL is false; with SSL false and port 587 this stays
  // false.
  request.implicit_tls = email_config.SSL || email_config.Port == 465;
  request.username = email_config.Username;
  request.password = email_config.Password;
  request.from = email_config.Address;
  request.to = std::string(target);
  request.message = WriteMessage(message);
  // Function-local statics look each counter up once, at the first enabled send, and keep the
  // reference for later calls.
  static metrics::Counter& mails_sent =
      metrics::Default().GetCounter("folio_mails_sent_total", "Mails the SMTP server accepted.");
  static metrics::Counter& mails_failed = metrics::Default().GetCounter(
      "folio_mails_failed_total", "Mails that could not be handed to the SMTP server.");
  if (Result<void> sent = SmtpSend(request, limits); !sent) {
    mails_failed.Inc();
    // The cause names the step and the server's reply, never the password.
    log::Error("Failed to send mail to " + log::QuoteValue(target) + ": " + sent.error().Text());
    return Error::Wrap("发送邮件失败", sent.error());
  }
  mails_sent.Inc();
  return Ok();
}

}  // namespace folio::accounts
