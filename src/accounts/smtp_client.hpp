// The SMTP conversation of an outgoing mail, on Boost.Asio with OpenSSL. It is written here
// because no library gives this exact conversation: implicit TLS or STARTTLS with certificate
// and host-name checks, EHLO with a HELO fallback, the AUTH choice between CRAM-MD5, LOGIN and
// PLAIN, the envelope taken from the From and To values, one reconnection when the server has
// closed the connection at MAIL FROM, and bounds on everything the server sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/result.hpp"

namespace folio::accounts {

struct SmtpLimits {
  std::chrono::milliseconds connect_timeout{10'000};  // name lookup and TCP connect
  // Each TLS handshake, each command written and each reply read; a server that stalls fails
  // the send then.
  std::chrono::milliseconds step_timeout{60'000};
  std::size_t max_reply_line = 2048;  // bytes of one reply line
  std::size_t max_reply = 64 * 1024;  // bytes of one (multi-line) reply
};

struct SmtpRequest {
  std::string host;
  std::int64_t port = 587;
  bool implicit_tls = true;  // otherwise STARTTLS when the server offers it
  std::string username;      // empty: no authentication
  std::string password;
  std::string from;     // the From value; its address is the envelope sender
  std::string to;       // the To value; its address is the one recipient
  std::string message;  // the whole message, CR LF lines
};

// Runs the whole conversation for `request`. Certificates are checked against the system trust
// store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and must be issued for `host`. Fails on a
// refused or timed-out connection, a failed handshake or certificate check, a refused STARTTLS
// or authentication, PLAIN or LOGIN offered only over an unencrypted connection to a host other
// than this machine, a From or To that does not parse as an address, a command the server
// refuses and a reply over the limits. The error never contains the password.
Result<void> SmtpSend(const SmtpRequest& request, const SmtpLimits& limits);

// The address as a server without SMTPUTF8 takes it: an internationalised domain converted to
// its A-label (IDNA 2008, libidn2). Fails for a non-ASCII local part, which has no such form, and
// for a domain that cannot be converted.
Result<std::string> AsciiEnvelopeAddress(std::string_view address);

// True for the names under which a host is this machine: "localhost", "127.0.0.1" and "::1".
bool IsLocalHost(std::string_view host);

// The CRAM-MD5 answer (RFC 2195) before base64: username, space, hex HMAC-MD5 of the challenge.
std::string CramMd5Response(std::string_view username, std::string_view password,
                            std::string_view challenge);

}  // namespace folio::accounts
