// The aiosmtpd server of smtp_server.py, run as a child process on a free loopback port. It
// stops when this object is destroyed (its standard input closes).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/result.hpp"

namespace folio::test_support {

struct SmtpServerOptions {
  std::string mode = "plain";  // plain, starttls or tls
  std::string cert_file;
  std::string key_file;
  std::string auth;  // "user:password", or empty
  bool smtputf8 = false;
  std::string maildir;  // where received messages are saved
  std::string bind = "127.0.0.1";
};

struct ReceivedMail {
  std::string raw;        // the message as received
  std::string meta_json;  // envelope, login and the decoded message, as smtp_server.py writes them
};

class SmtpServerProcess {
 public:
  static Result<std::unique_ptr<SmtpServerProcess>> Start(const SmtpServerOptions& options);
  ~SmtpServerProcess();
  SmtpServerProcess(const SmtpServerProcess&) = delete;
  SmtpServerProcess& operator=(const SmtpServerProcess&) = delete;

  std::uint16_t port() const { return port_; }

  // The messages saved so far, in the order received.
  std::vector<ReceivedMail> Received() const;

 private:
  SmtpServerProcess(pid_t pid, int stdin_fd, std::uint16_t port, std::string maildir)
      : pid_(pid), stdin_fd_(stdin_fd), port_(port), maildir_(std::move(maildir)) {}

  pid_t pid_;
  int stdin_fd_;
  std::uint16_t port_;
  std::string maildir_;
};

}  // namespace folio::test_support
