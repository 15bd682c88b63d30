#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace folio::testing {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string FirstValue(const frame::FormFields& fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return {};
}

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 411:
      return "Length Required";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// One connection's byte stream, plain or TLS.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Bytes read, 0 at the end or on an error.
  std::size_t Read(char* buf, std::size_t n) {
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
  }
  bool Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t w;
      if (ssl_ != nullptr) {
        int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        w = r > 0 ? r : -1;
      } else {
        w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads one request; false when the peer sent none or it was malformed.
bool ReadRequest(Stream& stream, RecordedRequest& out, bool& wants_continue) {
  std::string data;
  std::size_t head_end = std::string::npos;
  char buf[16 * 1024];
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return false;
    std::size_t n = stream.Read(buf, sizeof buf);
    if (n == 0) return false;
    data.append(buf, n);
  }
  std::string_view head(data.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::size_t sp1 = request_line.find(' ');
  std::size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out.method = std::string(request_line.substr(0, sp1));
  out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view target = out.target;
  // Through a proxy the target is an absolute address; its path is what the route table sees.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    std::size_t slash = target.find('/', target.find("://") + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  std::size_t q = target.find('?');
  out.path = std::string(target.substr(0, q));
  out.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));

  std::size_t content_length = 0;
  wants_continue = false;
  std::string_view rest =
      line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string name(Trim(line.substr(0, colon)));
    std::string value(Trim(line.substr(colon + 1)));
    if (EqualsNoCase(name, "Content-Length")) {
      content_length = std::strtoull(value.c_str(), nullptr, 10);
      if (content_length > kMaxBody) return false;
    }
    if (EqualsNoCase(name, "Expect") && EqualsNoCase(value, "100-continue")) {
      wants_continue = true;
    }
    out.headers.emplace_back(std::move(name), std::move(value));
  }
  out.body = data.substr(head_end + 4);
  if (wants_continue && out.body.size() < content_length &&
      !stream.Write("HTTP/1.1 100 Continue\r\n\r\n")) {
    return false;
  }
  while (out.body.size() < content_length) {
    std::size_t n = stream.Read(buf, std::min(sizeof buf, content_length - out.body.size()));
    if (n == 0) return false;
    out.body.append(buf, n);
  }
  out.body.resize(content_length);
  return true;
}

std::string Serialize(const FakeReply& reply) {
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
  if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (!reply.close_delimited) {
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  out += reply.body;
  return out;
}

// A P-256 key and a certificate for 127.0.0.1 signed by that key itself.
void MakeSelfSigned(std::unique_ptr<EVP_PKEY, PkeyDeleter>& key,
                    std::unique_ptr<X509, X509Deleter>& cert) {
  key.reset(EVP_EC_gen("P-256"));
  cert.reset(X509_new());
  if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  if (san == nullptr) throw std::runtime_error("cannot make a test certificate");
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign a test certificate");
  }
}

}  // namespace

FakeReply MakeReply(int status, std::string content_type, std::string body) {
  FakeReply reply;
  reply.status = status;
  reply.content_type = std::move(content_type);
  reply.body = std::move(body);
  return reply;
}

FakeReply JsonReply(int status, std::string body) {
  return MakeReply(status, "application/json", std::move(body));
}

FakeReply StalledReply() {
  FakeReply reply;
  reply.stall = true;
  return reply;
}

struct FakeHttpServer::Tls {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx;
};

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsNoCase(n, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsNoCase(n, name)) return true;
  }
  return false;
}

frame::FormFields RecordedRequest::Form() const { return frame::DecodeForm(body); }

std::string RecordedRequest::FormValue(std::string_view key) const {
  return FirstValue(Form(), key);
}

std::string RecordedRequest::QueryValue(std::string_view key) const {
  return FirstValue(frame::DecodeForm(query), key);
}

FakeHttpServer::FakeHttpServer(Transport transport) : transport_(transport) {
  if (transport_ == Transport::kSelfSignedTls) {
    tls_ = std::make_unique<Tls>();
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key;
    std::unique_ptr<X509, X509Deleter> cert;
    MakeSelfSigned(key, cert);
    tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!tls_->ctx || SSL_CTX_use_certificate(tls_->ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls_->ctx.get(), key.get()) != 1) {
      throw std::runtime_error("cannot set up the test TLS context");
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot create the fake server's sockets");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  Stop();
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

std::string FakeHttpServer::BaseUrl() const {
  return std::string(transport_ == Transport::kPlain ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpServer::Handle(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(mu_);
  handlers_[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeHttpServer::Reply(std::string method, std::string path, FakeReply reply) {
  Handle(std::move(method), std::move(path),
         [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::RequestsTo(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeHttpServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void FakeHttpServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void FakeHttpServer::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !acceptor_.joinable()) return;
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_cv_.notify_all();
  char wake = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_fds_[1], &wake, 1);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void FakeHttpServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

bool FakeHttpServer::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !stopped_cv_.wait_for(lock, d, [this] { return stopping_; });
}

FakeReply FakeHttpServer::Dispatch(const RecordedRequest& request) {
  FakeHandler handler;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find({request.method, request.path});
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    return MakeReply(404, "text/plain", "404 page not found");
  }
  return handler(request);
}

void FakeHttpServer::Serve(int fd) {
  std::unique_ptr<SSL, SslDeleter> ssl;
  bool ready = true;
  if (tls_) {
    ssl.reset(SSL_new(tls_->ctx.get()));
    ready = ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1;
  }
  Stream stream(fd, ssl.get());
  RecordedRequest request;
  bool wants_continue = false;
  if (ready && ReadRequest(stream, request, wants_continue)) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    FakeReply reply = Dispatch(request);
    bool go_on = true;
    if (reply.stall) {
      go_on = WaitFor(std::chrono::hours(24));
    } else if (reply.delay.count() > 0) {
      go_on = WaitFor(reply.delay);
    }
    if (go_on && stream.Write(Serialize(reply)) && ssl) SSL_shutdown(ssl.get());
  }
  ssl.reset();
  std::lock_guard lock(mu_);
  open_fds_.erase(fd);
  ::close(fd);
}

}  // namespace folio::testing
