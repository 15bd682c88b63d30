/*
 * Sends one mail over SMTP, blocking the calling thread. SmtpSend makes a Connection and hands it
 * to Converse, which goes through greeting, EHLO, optional TLS, sign-in, envelope and data in the
 * order the protocol demands. Connection turns asio's asynchronous operations into blocking calls
 * with deadlines by running the io_context inside Run, and keeps unread server bytes in in_.
 * Failures travel back as Error results; the one extra piece of state is closed_at_mail, which
 * tells SmtpSend whether a second connection is worth trying.
 */
#include "accounts/smtp_client.hpp"

#include <idn2.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "accounts/mail_address.hpp"
#include "frame/context.hpp"
#include "frame/hex.hpp"
#include "security/base64url.hpp"

namespace folio::accounts {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr char kClientName[] = "localhost";
constexpr std::size_t kMaxQuotedReply = 200;

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative char values,
  // which bytes above 127 can be.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

struct Reply {
  int code = 0;
  std::vector<std::string> lines;

  // For error texts: control characters replaced, cut to a readable length.
  std::string Text() const {
    std::string text = std::to_string(code);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      text += i == 0 ? " " : "; ";
      text += lines[i];
    }
    // The limit covers the code and all joined lines, and the dots come on top of it.
    if (text.size() > kMaxQuotedReply) text = text.substr(0, kMaxQuotedReply) + "...";
    // Server text ends up in error messages, so a stray CR, LF or escape must not break up the
    // line it is printed on.
    for (char& c : text) {
      if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    }
    return text;
  }
};

Error Refused(std::string_view what, const Reply& reply) {
  return Error(std::string(what) + " refused: " + reply.Text());
}

// The ways a vanished peer shows up: an orderly end, a reset, a write into a closed connection, or
// a TCP end under TLS without the closing alert, which asio reports as stream_truncated.
bool IsClosedByPeer(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
         ec == ssl::error::stream_truncated;
}

// Whole seconds are written as such: 30000 ms gives "30 s", 1500 ms gives "1500 ms".
std::string Seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// The client TLS settings, built on first use: loading the trust store is the dearest part of a
// conversation, and one that never meets TLS does without it.
class TlsContext {
 public:
  Result<ssl::context*> Get() {
    if (context_) return &*context_;
    context_.emplace(ssl::context::tls_client);
    error_code ec;
    context_->set_default_verify_paths(ec);
    if (!ec) context_->set_verify_mode(ssl::verify_peer, ec);
    if (ec) {
      // Get takes a filled context_ as ready for use, so a half-configured one must not stay
      // behind; the next call starts over.
      context_.reset();
      return Error("TLS set-up: " + ec.message());
    }
    // The tls_client method negotiates a version, so the lower bound has to be set separately.
    SSL_CTX_set_min_proto_version(context_->native_handle(), TLS1_2_VERSION);
    return &*context_;
  }

 private:
  std::optional<ssl::context> context_;
};

// One TCP connection, plain or under TLS. Each operation runs the io_context until it completes
// or its deadline passes; at the deadline the socket is closed, which ends the operation.
class Connection {
 public:
  // Only references are kept: the io_context, the TLS settings, the request and the limits must
  // outlive the connection.
  Connection(asio::io_context& ioc, TlsContext& tls, const SmtpRequest& request,
             const SmtpLimits& limits)
      : ioc_(ioc), tls_context_(tls), socket_(ioc), request_(request), limits_(limits) {}

  ~Connection() { Close(); }

  bool encrypted() const { return tls_ != nullptr; }
  bool closed_by_peer() const { return closed_by_peer_; }

  Result<void> Connect() {
    const std::string where = request_.host + ":" + std::to_string(request_.port);
    // One deadline for both steps: with a timeout of 10 s, a name lookup that takes 4 s leaves 6 s
    // for connecting.
    const auto deadline = Clock::now() + limits_.connect_timeout;
    tcp::resolver resolver(ioc_);
    tcp::resolver::results_type endpoints;
    error_code ec = Run(
        [&](auto handler) {
          resolver.async_resolve(
              request_.host, std::to_string(request_.port),
              [&endpoints, handler](const error_code& e, tcp::resolver::results_type results) {
                // The results are stored before the handler reports completion, since the connect
                // step reads them as soon as Run returns.
                endpoints = std::move(results);
                handler(e);
              });
        },
        [&] { resolver.cancel(); }, deadline);
    if (!ec) {
      ec = Run(
          [&](auto handler) {
            asio::async_connect(
                socket_, endpoints,
                [handler](const error_code& e, const tcp::endpoint&) { handler(e); });
          },
          [&] { CloseSocket(); }, deadline);
    }
    if (ec == asio::error::timed_out) {
      return Error("connect to " + where + ": no connection within " +
                   Seconds(limits_.connect_timeout));
    }
    if (ec) return Error("connect to " + where + ": " + ec.message());
    return Ok();
  }

  // Verifies the chain against the trust store and that the certificate names the host.
  Result<void> Handshake() {
    Result<ssl::context*> context = tls_context_.Get();
    if (!context) return context.error();
    // The stream borrows socket_ and stays local until the handshake has succeeded, so encrypted()
    // does not turn true after a failed one.
    auto stream = std::make_unique<ssl::stream<tcp::socket&>>(socket_, **context);
    SSL* ssl = stream->native_handle();
    error_code not_ip;
    // Parsing serves only to tell an IP literal from a name: not_ip is set when the host is not an
    // address.
    asio::ip::make_address(request_.host, not_ip);
    // Without the expected name in place any valid certificate would pass, so failing to set it
    // fails the send.
    bool named = false;
    if (!not_ip) {
      // An address is compared with the certificate's IP entries. No server name is sent, because
      // that TLS extension carries DNS names only.
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), request_.host.c_str()) == 1;
    } else {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // Two separate jobs: the first call tells the server which certificate to present, the
      // second makes OpenSSL compare the presented one with the host.
      named = SSL_set_tlsext_host_name(ssl, request_.host.c_str()) == 1 &&
              SSL_set1_host(ssl, request_.host.c_str()) == 1;
    }
    if (!named) return Error("TLS handshake with " + request_.host + ": unusable host name");
    const error_code ec =
        Run([&](auto handler) { stream->async_handshake(ssl::stream_base::client, handler); },
            [&] { CloseSocket(); }, Clock::now() + limits_.step_timeout);
    if (ec == asio::error::timed_out) {
      return Error("TLS handshake with " + request_.host + ": no answer within " +
                   Seconds(limits_.step_timeout));
    }
    if (ec) {
      // A rejected certificate surfaces as a general handshake error, so the verify result is
      // consulted first to name the real cause, such as an expired certificate.
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        return Error("TLS handshake with " + request_.host +
                     ": certificate verify failed: " + X509_verify_cert_error_string(verify));
      }
      return Error("TLS handshake with " + request_.host + ": " + ec.message());
    }
    // From here on Write and ReadLine go through TLS, since both choose their path by this
    // pointer.
    tls_ = std::move(stream);
    return Ok();
  }

  // Bytes the server sent ahead of the TLS handshake must not be read as if they came under it.
  void DiscardBuffered() { in_.clear(); }

  // The operation has ended by the time Run returns, so data needs to stay valid only for the
  // length of the call.
  Result<void> Write(std::string_view data) {
    const error_code ec = Run(
        [&](auto handler) {
          auto done = [handler](const error_code& e, std::size_t) { handler(e); };
          if (tls_) {
            asio::async_write(*tls_, asio::buffer(data), done);
          } else {
            asio::async_write(socket_, asio::buffer(data), done);
          }
        },
        [&] { CloseSocket(); }, Clock::now() + limits_.step_timeout);
    return TransportError(ec, "write");
  }

  Result<Reply> ReadReply() {
    // The deadline and the byte budget cover the whole reply, so a server that trickles out
    // continuation lines cannot stretch the wait line by line.
    const auto deadline = Clock::now() + limits_.step_timeout;
    std::size_t budget = limits_.max_reply;
    Reply reply;
    while (true) {
      Result<std::string> line = ReadLine(deadline, budget);
      if (!line) return line.error();
      const std::string& l = *line;
      const bool digits = l.size() >= 3 && std::isdigit(static_cast<unsigned char>(l[0])) &&
                          std::isdigit(static_cast<unsigned char>(l[1])) &&
                          std::isdigit(static_cast<unsigned char>(l[2]));
      // "250-SIZE" announces more lines, while "250 OK" and a bare "250" end the reply. Any other
      // fourth character is malformed.
      if (!digits || (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
        return Error("malformed reply line");
      }
      // The three digits were checked above, so stoi cannot throw here.
      const int code = std::stoi(l.substr(0, 3));
      // The lines of one reply must agree on the code: "250-" followed by "550 " is an error.
      if (!reply.lines.empty() && code != reply.code) return Error("malformed multi-line reply");
      reply.code = code;
      // Drops the code and separator, and adds an empty string when nothing follows. A returned
      // reply therefore has at least one line, which Authenticate relies on when it calls front().
      reply.lines.push_back(l.size() > 4 ? l.substr(4) : std::string());
      if (l.size() == 3 || l[3] == ' ') return reply;
    }
  }

  Result<Reply> Command(std::string_view line) {
    std::string out(line);
    out += "\r\n";
    if (Result<void> w = Write(out); !w) return w.error();
    return ReadReply();
  }

  void Close() {
    error_code ignored;
    // Errors are ignored because the socket may never have been connected or may already be closed
    // by a deadline.
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    CloseSocket();
  }

 private:
  // Starts the operation with a handler taking an error_code and runs it to completion or the
  // deadline, after which `cancel` ends it.
  template <typename Start, typename Cancel>
  error_code Run(Start&& start, Cancel&& cancel, Clock::time_point deadline) {
    // The handler writes to this local by reference, so Run must not return while the operation is
    // still pending.
    std::optional<error_code> result;
    start([&result](const error_code& ec) { result = ec; });
    // An io_context that has run out of work counts as stopped, and without a restart the next run
    // would return at once.
    ioc_.restart();
    ioc_.run_until(deadline);
    if (result) return *result;
    cancel();
    ioc_.restart();
    // Runs without a deadline to let the cancelled operation deliver its handler while result and
    // the caller's buffers still exist. Its outcome is dropped, and the caller sees timed_out.
    ioc_.run();
    return asio::error::timed_out;
  }

  Result<void> TransportError(const error_code& ec, std::string_view what) {
    if (!ec) return Ok();
    if (IsClosedByPeer(ec)) {
      // Kept apart from the error text so that Converse can tell a closed connection from other
      // failures at MAIL FROM.
      closed_by_peer_ = true;
      return Error("connection closed by the server");
    }
    if (ec == asio::error::timed_out) {
      return Error(std::string(what) + ": server silent for " + Seconds(limits_.step_timeout));
    }
    return Error(std::string(what) + ": " + ec.message());
  }

  // Takes one line from in_ and reads from the network only when no full line is there. Bytes
  // after the newline stay in in_ for the next call, as a single read may bring several lines.
  Result<std::string> ReadLine(Clock::time_point deadline, std::size_t& budget) {
    while (true) {
      const std::size_t newline = in_.find('\n');
      const std::size_t length = newline == std::string::npos ? in_.size() : newline;
      // Also applied while no newline has come, so an endless line is refused instead of growing
      // the buffer until the deadline.
      if (length > limits_.max_reply_line) {
        return Error("reply line longer than " + std::to_string(limits_.max_reply_line) + " bytes");
      }
      if (newline != std::string::npos) {
        if (newline + 1 > budget) {
          return Error("reply longer than " + std::to_string(limits_.max_reply) + " bytes");
        }
        // Line ends count too: "250 OK" with CR LF uses 8 bytes of the budget.
        budget -= newline + 1;
        std::string line = in_.substr(0, newline);
        in_.erase(0, newline + 1);
        // The CR is optional, so a server that ends its lines with a bare LF is understood as
        // well.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      char buf[4096];
      std::size_t got = 0;
      const error_code ec = Run(
          [&](auto handler) {
            auto done = [&got, handler](const error_code& e, std::size_t n) {
              got = n;
              handler(e);
            };
            if (tls_) {
              tls_->async_read_some(asio::buffer(buf), done);
            } else {
              socket_.async_read_some(asio::buffer(buf), done);
            }
          },
          [&] { CloseSocket(); }, deadline);
      in_.append(buf, got);
      if (ec) return TransportError(ec, "read").error();
    }
  }

  void CloseSocket() {
    error_code ignored;
    socket_.close(ignored);
  }

  asio::io_context& ioc_;
  TlsContext& tls_context_;
  tcp::socket socket_;
  // Refers to socket_, so it is declared after it and destroyed before it.
  std::unique_ptr<ssl::stream<tcp::socket&>> tls_;  // set once a handshake has succeeded
  const SmtpRequest& request_;
  const SmtpLimits& limits_;
  bool closed_by_peer_ = false;
  // Bytes received but not yet returned as lines.
  std::string in_;
};

using Extensions = std::map<std::string, std::string>;

// EHLO, or HELO when EHLO is refused; the extensions come from the EHLO reply only.
Result<Extensions> Hello(Connection& c) {
  // Only an answer with another code leads to HELO; a transport error or timeout ends the attempt
  // here.
  Result<Reply> ehlo = c.Command(std::string("EHLO ") + kClientName);
  if (!ehlo) return ehlo.error();
  Extensions extensions;
  if (ehlo->code == 250) {
    for (std::size_t i = 1; i < ehlo->lines.size(); ++i) {
      const std::string& line = ehlo->lines[i];
      const std::size_t space = line.find(' ');
      extensions[Upper(line.substr(0, space))] =
          space == std::string::npos ? std::string() : line.substr(space + 1);
    }
    return extensions;
  }
  Result<Reply> helo = c.Command(std::string("HELO ") + kClientName);
  if (!helo) return helo.error();
  if (helo->code != 250) return Refused("HELO", *helo);
  // After HELO the map is empty, so Converse uses neither STARTTLS nor AUTH nor any MAIL FROM
  // parameter.
  return extensions;
}

// Takes the Result itself so that a command can be passed in directly; a transport error passes
// through unchanged. An also of 0 means there is no second accepted code.
Result<void> ExpectCode(Result<Reply> reply, std::string_view what, int want, int also = 0) {
  if (!reply) return reply.error();
  if (reply->code != want && (also == 0 || reply->code != also)) return Refused(what, *reply);
  return Ok();
}

// Called before PLAIN and LOGIN, which send the password in a form anyone on the path can decode.
// The local host is exempt because that traffic does not leave the machine.
Result<void> RefuseCleartext(const Connection& c, const SmtpRequest& request,
                             std::string_view mechanism) {
  if (c.encrypted() || IsLocalHost(request.host)) return Ok();
  return Error(std::string(mechanism) + " authentication refused on an unencrypted connection to " +
               request.host);
}

Result<void> Authenticate(Connection& c, const SmtpRequest& request, std::string_view offered) {
  std::vector<std::string> mechanisms;
  for (std::size_t pos = 0; pos < offered.size();) {
    // Without a further space find gives npos, which min turns into the end of the text. Repeated
    // spaces give empty pieces, which are skipped.
    const std::size_t end = std::min(offered.find(' ', pos), offered.size());
    if (end > pos) mechanisms.push_back(Upper(offered.substr(pos, end - pos)));
    pos = end + 1;
  }
  const auto listed = [&](std::string_view m) {
    return std::find(mechanisms.begin(), mechanisms.end(), m) != mechanisms.end();
  };

  // Preferred when offered, because the password serves only as a key and is not sent. That is why
  // RefuseCleartext is not called on this path.
  if (listed("CRAM-MD5")) {
    Result<Reply> challenge = c.Command("AUTH CRAM-MD5");
    if (!challenge) return challenge.error();
    if (challenge->code != 334) return Refused("AUTH CRAM-MD5", *challenge);
    Result<std::string> decoded = security::Base64Decode(challenge->lines.front());
    if (!decoded) return Error("AUTH CRAM-MD5: malformed challenge");
    return ExpectCode(c.Command(security::Base64Encode(
                          CramMd5Response(request.username, request.password, *decoded))),
                      "authentication", 235);
  }

  // LOGIN is used only when PLAIN is not listed. When none of the three is listed, the code falls
  // through to PLAIN.
  if (listed("LOGIN") && !listed("PLAIN")) {
    if (Result<void> r = RefuseCleartext(c, request, "LOGIN"); !r) return r;
    Result<Reply> reply = c.Command("AUTH LOGIN");
    // One answer for each of the two prompts; a third prompt is as wrong as an unknown one.
    for (int round = 0; round < 3 && reply && reply->code == 334; ++round) {
      const Result<std::string> prompt = security::Base64Decode(reply->lines.front());
      if (round == 2 || !prompt || (*prompt != "Username:" && *prompt != "Password:")) {
        return Error("AUTH LOGIN: unexpected prompt");
      }
      reply = c.Command(
          security::Base64Encode(*prompt == "Username:" ? request.username : request.password));
    }
    return ExpectCode(std::move(reply), "authentication", 235);
  }

  if (Result<void> r = RefuseCleartext(c, request, "PLAIN"); !r) return r;
  std::string credentials;
  // The empty part before the first NUL is the authorization identity, meaning the user acts as
  // itself. The NULs are appended as characters because a string literal would end at them.
  credentials += '\0';
  credentials += request.username;
  credentials += '\0';
  credentials += request.password;
  return ExpectCode(c.Command("AUTH PLAIN " + security::Base64Encode(credentials)),
                    "authentication", 235);
}

// The message with every line that starts with "." given a second one, ending in CR LF, then
// the end-of-data line.
std::string DataPayload(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 16);
  // True at the start because the first line can begin with a dot too. ".a" CR LF becomes "..a" CR
  // LF, then the closing "." line; a lone "." left as it is would end the message early.
  bool line_start = true;
  for (char ch : message) {
    if (line_start && ch == '.') out += '.';
    out += ch;
    line_start = ch == '\n';
  }
  // The closing dot counts only on a line of its own, so an unfinished last line is completed
  // first. An empty message becomes one blank line and the dot.
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

// Steps from the connection to QUIT. Sets *closed_at_mail when the server was gone at MAIL FROM.
Result<void> Converse(Connection& c, const SmtpRequest& request, bool* closed_at_mail) {
  if (Result<void> r = c.Connect(); !r) return r;
  // With implicit TLS the server speaks only after the handshake, so this has to come before the
  // greeting is read.
  if (request.implicit_tls) {
    if (Result<void> r = c.Handshake(); !r) return r;
  }
  if (Result<void> r = ExpectCode(c.ReadReply(), "greeting", 220); !r) return r;
  Result<Extensions> extensions = Hello(c);
  if (!extensions) return extensions.error();
  // Once STARTTLS is offered it must succeed: a refusal or a failed handshake ends the send
  // instead of going on in plain text.
  if (!request.implicit_tls && extensions->contains("STARTTLS")) {
    if (Result<void> r = ExpectCode(c.Command("STARTTLS"), "STARTTLS", 220); !r) return r;
    c.DiscardBuffered();
    if (Result<void> r = c.Handshake(); !r) return r;
    // The first list arrived unencrypted and the server may offer other extensions under TLS, such
    // as AUTH, so it is replaced as a whole.
    extensions = Hello(c);
    if (!extensions) return extensions.error();
  }
  if (!request.username.empty() && extensions->contains("AUTH")) {
    if (Result<void> r = Authenticate(c, request, extensions->at("AUTH")); !r) return r;
  }

  // Both addresses are parsed and converted before MAIL FROM, so an unusable recipient fails
  // before a mail transaction is opened.
  Result<MailAddress> from = ParseAddress(request.from);
  if (!from) return Error::Wrap("sender", from.error());
  Result<MailAddress> to = ParseAddress(request.to);
  if (!to) return Error::Wrap("recipient", to.error());

  // A server without SMTPUTF8 takes ASCII paths only: domains go as A-labels, and a local part
  // that has no ASCII form cannot be sent to it at all.
  const bool utf8 = extensions->contains("SMTPUTF8");
  Result<std::string> from_path =
      utf8 ? Result<std::string>(from->address) : AsciiEnvelopeAddress(from->address);
  if (!from_path) return Error::Wrap("sender", from_path.error());
  Result<std::string> to_path =
      utf8 ? Result<std::string>(to->address) : AsciiEnvelopeAddress(to->address);
  if (!to_path) return Error::Wrap("recipient", to_path.error());

  std::string mail = "MAIL FROM:<" + *from_path + ">";
  // Parameters are added only for extensions the server has announced, since a server may reject a
  // MAIL FROM with one it does not know.
  if (extensions->contains("8BITMIME")) mail += " BODY=8BITMIME";
  if (utf8) mail += " SMTPUTF8";
  Result<Reply> mail_reply = c.Command(mail);
  if (!mail_reply) {
    *closed_at_mail = c.closed_by_peer();
    return mail_reply.error();
  }
  // 421: the server is closing the channel.
  if (mail_reply->code == 421) *closed_at_mail = true;
  if (mail_reply->code != 250) return Refused("MAIL FROM", *mail_reply);

  // 251 also accepts the recipient: the user is not local and the server will forward.
  if (Result<void> r = ExpectCode(c.Command("RCPT TO:<" + *to_path + ">"), "RCPT TO", 250, 251);
      !r) {
    return r;
  }
  if (Result<void> r = ExpectCode(c.Command("DATA"), "DATA", 354); !r) return r;
  // Written directly instead of through Command, which would add another CR LF after the closing
  // dot line.
  if (Result<void> r = c.Write(DataPayload(request.message)); !r) return r;
  if (Result<void> r = ExpectCode(c.ReadReply(), "message", 250); !r) return r;
  return ExpectCode(c.Command("QUIT"), "QUIT", 221);
}

}  // namespace

namespace {

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

}  // namespace

Result<std::string> AsciiEnvelopeAddress(std::string_view address) {
  // The last "@" separates the domain, because a quoted local part may contain one itself.
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return Error("no domain in the address");
  const std::string_view local = address.substr(0, at);
  const std::string_view domain = address.substr(at + 1);
  if (!IsAscii(local)) {
    return Error("the local part is not ASCII and the server does not offer SMTPUTF8");
  }
  if (IsAscii(domain)) return std::string(address);
  char* label = nullptr;
  const int rc =
      idn2_to_ascii_8z(std::string(domain).c_str(), &label, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  // libidn2 allocates the label, so it must go back through idn2_free on both the error and the
  // success path.
  std::unique_ptr<char, decltype(&idn2_free)> owned(label, &idn2_free);
  if (rc != IDN2_OK) {
    return Error(std::string("the domain has no A-label form: ") + idn2_strerror(rc));
  }
  return std::string(local) + "@" + label;
}

bool IsLocalHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::string CramMd5Response(std::string_view username, std::string_view password,
                            std::string_view challenge) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // The password is the key and the decoded challenge the message. MD5 gives 16 bytes, so the
  // result is the user name, a space and 32 hexadecimal digits.
  HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
       reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &mac_len);
  std::string out(username);
  out += ' ';
  out += frame::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
  return out;
}

Result<void> SmtpSend(const SmtpRequest& request, const SmtpLimits& limits) {
  // Everything below blocks, so a caller that must not wait is sent to the pool before a
  // connection is opened.
  if (frame::MoveToPoolBeforeWaiting()) return frame::ErrMovedToPool();
  if (request.port < 1 || request.port > 65535) {
    return Error("invalid port " + std::to_string(request.port));
  }
  try {
    asio::io_context ioc;
    // Declared outside the loop so that a second attempt reuses the loaded trust store. It and ioc
    // also outlive each connection, which refers to both.
    TlsContext tls;

    // A server that has closed the connection at MAIL FROM gets the mail once more on a new one.
    for (int attempt = 0;; ++attempt) {
      Connection connection(ioc, tls, request, limits);
      bool closed_at_mail = false;
      Result<void> result = Converse(connection, request, &closed_at_mail);
      // A second round needs a server gone at MAIL FROM in the first one. No message data has been
      // sent by then, so repeating cannot deliver the mail twice.
      if (result || !closed_at_mail || attempt == 1) return result;
    }
  } catch (const std::exception& e) {
    // asio and the standard library can throw, for example when the io_context cannot be created;
    // callers get an Error instead.
    return Error(std::string("smtp: ") + e.what());
  }
}

}  // namespace folio::accounts
