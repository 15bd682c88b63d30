/*
 * Speaks the Redis protocol over a non-blocking socket, with an absolute deadline handed down to
 * the calls that wait. Open connects, creates the reply parser, runs the TLS handshake if asked
 * and authenticates; after that Pipeline formats its commands into one buffer, sends it and feeds
 * what comes back to the parser until the replies are complete. With TLS, OpenSSL works on two
 * memory buffers and never touches the socket: FlushTls and ReceiveTls carry the ciphertext
 * across. I/O failures go through Fail, which sets broken_, and later exchanges are then refused.
 */
#include "security/redis_connection.hpp"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "frame/context.hpp"

namespace folio::security {
namespace {

std::string SystemError(int error_number) {
  char buffer[256];
  return strerror_r(error_number, buffer, sizeof buffer);
}

// Takes the oldest entry of this thread's OpenSSL error queue and drops the rest, so that it isn't
// mistaken for the error of a later call. Code 0 means the queue was empty.
std::string TlsErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "TLS failure";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Reply objects for hiredis's parser: our own tree, with arrays bounded, so that no reply can make
// the parser allocate more than the bytes it was fed allow. The callbacks must not throw.
void* Place(const redisReadTask* task, RedisReply&& value) noexcept {
  try {
    // A nested value moves into slot `idx` of its parent array. hiredis keeps the returned address
    // as the parent of deeper values; it stays valid because CreateArray sizes `elements` once and
    // nothing resizes it while parsing.
    if (task->parent != nullptr) {
      auto* parent = static_cast<RedisReply*>(task->parent->obj);
      RedisReply& slot = parent->elements[static_cast<std::size_t>(task->idx)];
      slot = std::move(value);
      return &slot;
    }
    return new RedisReply(std::move(value));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* CreateString(const redisReadTask* task, char* text, size_t length) noexcept {
  RedisReply reply;
  switch (task->type) {
    case REDIS_REPLY_ERROR:
      reply.type = RedisReply::Type::kError;
      break;
    case REDIS_REPLY_STATUS:
      reply.type = RedisReply::Type::kStatus;
      break;
    default:
      reply.type = RedisReply::Type::kString;
      break;
  }
  try {
    reply.text.assign(text, length);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return Place(task, std::move(reply));
}

void* CreateArray(const redisReadTask* task, int elements) noexcept {
  // The count is the server's claim, made before the elements arrive, so it is checked before
  // memory is reserved: 64 passes, 65 ends the parse with an error. Nested arrays are checked one
  // by one.
  if (elements < 0 || elements > RedisConnection::kMaxArrayElements) return nullptr;
  RedisReply reply;
  reply.type = RedisReply::Type::kArray;
  try {
    reply.elements.resize(static_cast<std::size_t>(elements));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return Place(task, std::move(reply));
}

void* CreateInteger(const redisReadTask* task, long long value) noexcept {
  RedisReply reply;
  reply.type = RedisReply::Type::kInteger;
  reply.integer = value;
  return Place(task, std::move(reply));
}

// Nil is a real object, since Exchange reads a null pointer as a reply that is not complete yet.
void* CreateNil(const redisReadTask* task) noexcept { return Place(task, RedisReply{}); }

// The parser frees only whole replies (the root); children live inside their parent.
void FreeReply(void* reply) noexcept { delete static_cast<RedisReply*>(reply); }

const redisReplyObjectFunctions kReplyFunctions = {CreateString, CreateArray, CreateInteger,
                                                   CreateNil, FreeReply};

// Formats one command; hiredis allocates with malloc.
Result<void> AppendCommand(const RedisCommand& command, std::string& out) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(command.size());
  lengths.reserve(command.size());
  // Lengths travel beside the pointers, so an argument may hold zero bytes or line breaks. {"GET",
  // "k"} becomes *2, $3, GET, $1, k, each ended by CRLF.
  for (const std::string& arg : command) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* formatted = nullptr;
  const int length = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(),
                                            lengths.data());
  if (length < 0 || formatted == nullptr) return Error("redis: cannot format a command");
  out.append(formatted, static_cast<std::size_t>(length));
  redisFreeCommand(formatted);
  return Ok();
}

bool IsIpLiteral(const std::string& host) {
  in6_addr address;
  return inet_pton(AF_INET, host.c_str(), &address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

}  // namespace

Result<std::shared_ptr<SSL_CTX>> MakeRedisTlsContext(const std::string& ca_file) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) return Error("redis: cannot create a TLS context: " + TlsErrorText());
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // Makes a client handshake fail unless the server's chain leads to a trusted certificate. The
  // expected host is set per connection, in Handshake.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  const int loaded = ca_file.empty()
                         ? SSL_CTX_set_default_verify_paths(context.get())
                         : SSL_CTX_load_verify_locations(context.get(), ca_file.c_str(), nullptr);
  if (loaded != 1) return Error("redis: cannot load TLS trust anchors: " + TlsErrorText());
  return context;
}

RedisConnection::RedisConnection(int fd, std::string peer, RedisTimeouts timeouts)
    : fd_(fd), peer_(std::move(peer)), timeouts_(timeouts) {}

RedisConnection::~RedisConnection() {
  if (ssl_ != nullptr) {
    // OpenSSL forbids SSL_shutdown after a fatal error, so a broken connection skips it. If the
    // handshake never finished, the call returns a negative value and nothing is sent either.
    if (!broken_ && SSL_shutdown(ssl_) >= 0) {
      // Best effort: the close_notify goes out only if the socket takes it at once.
      char buffer[512];
      const int n = BIO_read(network_out_, buffer, sizeof buffer);
      if (n > 0)
        (void)::send(fd_, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // Frees the two memory BIOs too, once SSL_set_bio has handed them over. The error queue
    // belongs to the thread and would outlive this connection.
    SSL_free(ssl_);
    ERR_clear_error();
  }
  if (reader_ != nullptr) redisReaderFree(reader_);
  ::close(fd_);
}

// After a failed step, part of a request or reply may still be under way, and the next command
// could be given the wrong reply; hence the flag.
Error RedisConnection::Fail(std::string_view what) {
  broken_ = true;
  return Error("redis " + peer_ + ": " + std::string(what));
}

Result<std::unique_ptr<RedisConnection>> RedisConnection::Open(const RedisEndpoint& endpoint,
                                                               std::shared_ptr<SSL_CTX> tls,
                                                               const RedisTimeouts& timeouts) {
  if (frame::MoveToPoolBeforeWaiting()) return frame::ErrMovedToPool();
  // One deadline for connect, handshake and setup: of 2000 ms, a connect that takes 1500 leaves
  // 500 for TLS, AUTH and SELECT.
  const auto deadline = Clock::now() + timeouts.connect;
  // Brackets keep the colons of an IPv6 address apart from the port's: ::1 and 6379 give
  // [::1]:6379.
  const bool ipv6 = endpoint.host.find(':') != std::string::npos;
  const std::string peer =
      (ipv6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
  if (endpoint.tls && !tls) return Error("redis " + peer + ": no TLS context");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = IsIpLiteral(endpoint.host) ? AI_NUMERICHOST : 0;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  if (int rc = getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Error("redis " + peer + ": cannot resolve the host: " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);

  std::unique_ptr<RedisConnection> connection;
  std::string last_error = "no address";
  for (const addrinfo* a = addresses.get(); a != nullptr && !connection; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = SystemError(errno);
      continue;
    }
    // The candidate owns `fd` from here on, so each `continue` below closes the socket before the
    // next address is tried.
    auto candidate = std::unique_ptr<RedisConnection>(new RedisConnection(fd, peer, timeouts));
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last_error = SystemError(errno);
        continue;
      }
      if (auto ready = candidate->Wait(POLLOUT, deadline); !ready) {
        last_error = "connect timed out";
        continue;
      }
      // Writable only means that the attempt has ended; SO_ERROR tells how, with 0 for a connected
      // socket.
      int error_number = 0;
      socklen_t length = sizeof error_number;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error_number, &length);
      if (error_number != 0) {
        last_error = SystemError(error_number);
        continue;
      }
    }
    connection = std::move(candidate);
  }
  if (!connection) return Error("redis " + peer + ": cannot connect: " + last_error);

  const int on = 1;
  ::setsockopt(connection->fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // hiredis takes the table by a non-const pointer but only reads it.
  connection->reader_ =
      redisReaderCreateWithFunctions(const_cast<redisReplyObjectFunctions*>(&kReplyFunctions));
  if (connection->reader_ == nullptr) return Error("redis: cannot create a reply reader");

  if (endpoint.tls) {
    if (auto shaken = connection->Handshake(endpoint.host, tls.get(), deadline); !shaken) {
      return shaken.error();
    }
  }

  std::vector<RedisCommand> setup;
  if (!endpoint.password.empty()) {
    if (endpoint.username.empty()) {
      setup.push_back({"AUTH", endpoint.password});
    } else {
      setup.push_back({"AUTH", endpoint.username, endpoint.password});
    }
  }
  if (endpoint.db != 0) setup.push_back({"SELECT", std::to_string(endpoint.db)});
  if (setup.empty()) return connection;
  auto replies = connection->Exchange(setup, deadline);
  if (!replies) return replies.error();
  for (std::size_t i = 0; i < replies->size(); ++i) {
    // Replies keep the order of the commands, so setup[i] is the refused one. A failed AUTH can
    // make SELECT fail too; the loop reports AUTH, the cause.
    const RedisReply& reply = (*replies)[i];
    if (reply.type == RedisReply::Type::kError) {
      // Redis's own text ("WRONGPASS invalid username-password pair ...") holds no argument.
      return Error("redis " + peer + ": " + setup[i][0] + " refused: " + reply.text);
    }
  }
  return connection;
}

Result<void> RedisConnection::Handshake(const std::string& host, SSL_CTX* tls,
                                        Clock::time_point deadline) {
  ERR_clear_error();
  ssl_ = SSL_new(tls);
  // An empty memory BIO asks OpenSSL to retry instead of signalling end of file, so missing input
  // shows up as SSL_ERROR_WANT_READ here, in Send and in Receive.
  network_in_ = BIO_new(BIO_s_mem());
  network_out_ = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || network_in_ == nullptr || network_out_ == nullptr) {
    BIO_free(network_in_);
    BIO_free(network_out_);
    network_in_ = network_out_ = nullptr;
    return Fail("cannot start TLS: " + TlsErrorText());
  }
  SSL_set_bio(ssl_, network_in_, network_out_);
  SSL_set_connect_state(ssl_);
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // host names only. A name needs both calls: the first lets the server choose its certificate,
  // the second makes verification compare the name.
  if (IsIpLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1) {
      return Fail("cannot set the expected address: " + TlsErrorText());
    }
  } else if (SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1 ||
             SSL_set1_host(ssl_, host.c_str()) != 1) {
    return Fail("cannot set the expected host name: " + TlsErrorText());
  }
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    // Taken before FlushTls, because SSL_get_error depends on the state the last call left in
    // `ssl_`, the error queue and errno.
    const int error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    // Flushed whatever the outcome: the server needs our message before it can answer, our last
    // one is still queued when rc is 1, and a failure may have queued an alert.
    if (auto flushed = FlushTls(deadline); !flushed) return flushed;
    if (rc == 1) return Ok();
    if (error == SSL_ERROR_WANT_READ) {
      if (auto received = ReceiveTls(deadline); !received) return received;
      continue;
    }
    if (const long verify = SSL_get_verify_result(ssl_); verify != X509_V_OK) {
      return Fail(std::string("TLS certificate not accepted: ") +
                  X509_verify_cert_error_string(verify));
    }
    return Fail("TLS handshake failed: " + TlsErrorText());
  }
}

Result<RedisReply> RedisConnection::Command(const RedisCommand& command) {
  auto replies = Pipeline(std::span<const RedisCommand>(&command, 1));
  if (!replies) return replies.error();
  return std::move(replies->front());
}

Result<std::vector<RedisReply>> RedisConnection::Pipeline(std::span<const RedisCommand> commands) {
  return Exchange(commands, Clock::now() + timeouts_.command);
}

Result<std::vector<RedisReply>> RedisConnection::Exchange(std::span<const RedisCommand> commands,
                                                          Clock::time_point deadline) {
  // Comes before the first byte is written and leaves broken_ alone, so the connection stays
  // usable after this return.
  if (frame::MoveToPoolBeforeWaiting()) return frame::ErrMovedToPool();
  if (broken_) return Error("redis " + peer_ + ": the connection is broken");
  std::string request;
  for (const RedisCommand& command : commands) {
    if (auto appended = AppendCommand(command, request); !appended) {
      broken_ = true;
      return appended.error();
    }
  }
  if (auto sent = Send(request, deadline); !sent) return sent.error();

  std::vector<RedisReply> replies;
  replies.reserve(commands.size());
  std::size_t received_bytes = 0;
  char buffer[16384];
  while (replies.size() < commands.size()) {
    void* reply = nullptr;
    // The parser is asked before the socket: one read may bring several replies, and waiting with
    // a complete one already buffered could run into the deadline. REDIS_OK with a null reply
    // means more bytes are needed.
    if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
      return Fail(std::string("malformed or oversized reply: ") + reader_->errstr);
    }
    if (reply != nullptr) {
      std::unique_ptr<RedisReply> owned(static_cast<RedisReply*>(reply));
      replies.push_back(std::move(*owned));
      continue;
    }
    auto n = Receive(buffer, sizeof buffer, deadline);
    if (!n) return n.error();
    received_bytes += *n;
    // The sum covers all replies of the exchange: 64 full reads of 16384 bytes make exactly
    // 1048576 and still pass, one more byte fails.
    if (received_bytes > kMaxReplyBytes) return Fail("reply larger than the limit");
    if (redisReaderFeed(reader_, buffer, *n) != REDIS_OK) return Fail("cannot buffer the reply");
  }
  return replies;
}

// Never waits for the socket, so it can run under a lock. It leaves broken_ unchanged; the caller
// must drop a connection that fails the test.
bool RedisConnection::LooksAlive() {
  if (broken_) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      // No command is outstanding, so on plain TCP any byte is out of place. With TLS it may be a
      // session ticket, which only OpenSSL can tell.
      if (ssl_ == nullptr) return false;
      if (BIO_write(network_in_, buffer, static_cast<int>(n)) != n) return false;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return false;
  }
  if (ssl_ != nullptr) {
    ERR_clear_error();
    // Makes OpenSSL process the records collected above. WANT_READ means they held neither
    // application data nor a close; a positive n is data without a request, and a close_notify
    // gives SSL_ERROR_ZERO_RETURN.
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    const int error = SSL_get_error(ssl_, n);
    ERR_clear_error();
    if (n > 0 || error != SSL_ERROR_WANT_READ) return false;
  }
  return true;
}

Result<void> RedisConnection::Wait(short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each turn, so signals that interrupt poll can't stretch the wait. The cast
    // rounds down: 0.9 ms left becomes 0 and counts as timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail("timed out");
    pollfd entry{fd_, events, 0};
    const int rc = ::poll(&entry, 1, static_cast<int>(left));
    if (rc > 0) return Ok();
    if (rc == 0) return Fail("timed out");
    if (errno != EINTR) return Fail("poll: " + SystemError(errno));
  }
}

Result<void> RedisConnection::SendRaw(std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL gives EPIPE on a closed connection instead of a SIGPIPE, which would by default
    // end the process. A partial send continues with the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ready = Wait(POLLOUT, deadline); !ready) return ready;
      continue;
    }
    return Fail("send: " + SystemError(errno));
  }
  return Ok();
}

Result<std::size_t> RedisConnection::ReceiveRaw(char* buffer, std::size_t size,
                                                Clock::time_point deadline) {
  for (;;) {
    // Tries the socket first and polls only when it is empty. A close by the server is an error,
    // so a successful count is at least 1.
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return Fail("connection closed by the server");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail("recv: " + SystemError(errno));
    if (auto ready = Wait(POLLIN, deadline); !ready) return ready.error();
  }
}

Result<void> RedisConnection::FlushTls(Clock::time_point deadline) {
  char buffer[16384];
  while (BIO_ctrl_pending(network_out_) > 0) {
    const int n = BIO_read(network_out_, buffer, sizeof buffer);
    if (n <= 0) break;
    if (auto sent = SendRaw(std::string_view(buffer, static_cast<std::size_t>(n)), deadline);
        !sent) {
      return sent;
    }
  }
  return Ok();
}

Result<void> RedisConnection::ReceiveTls(Clock::time_point deadline) {
  char buffer[16384];
  auto n = ReceiveRaw(buffer, sizeof buffer, deadline);
  if (!n) return n.error();
  if (BIO_write(network_in_, buffer, static_cast<int>(*n)) != static_cast<int>(*n)) {
    return Fail("cannot buffer TLS input");
  }
  return Ok();
}

Result<void> RedisConnection::Send(std::string_view bytes, Clock::time_point deadline) {
  if (ssl_ == nullptr) return SendRaw(bytes, deadline);
  while (!bytes.empty()) {
    ERR_clear_error();
    // After WANT_READ or WANT_WRITE, OpenSSL expects the same write again; `bytes` shrinks only on
    // success, so the next turn repeats it.
    const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int error = SSL_get_error(ssl_, n);
    if (auto flushed = FlushTls(deadline); !flushed) return flushed;
    if (error == SSL_ERROR_WANT_READ) {
      if (auto received = ReceiveTls(deadline); !received) return received;
      continue;
    }
    if (error != SSL_ERROR_WANT_WRITE) return Fail("TLS write failed: " + TlsErrorText());
  }
  // SSL_write only encrypted into network_out_; without this flush the request could stay there
  // while Exchange waits for a reply until the deadline.
  return FlushTls(deadline);
}

Result<std::size_t> RedisConnection::Receive(char* buffer, std::size_t size,
                                             Clock::time_point deadline) {
  if (ssl_ == nullptr) return ReceiveRaw(buffer, size, deadline);
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
    if (n > 0) return static_cast<std::size_t>(n);
    const int error = SSL_get_error(ssl_, n);
    if (auto flushed = FlushTls(deadline); !flushed) return flushed.error();
    if (error == SSL_ERROR_WANT_READ) {
      if (auto received = ReceiveTls(deadline); !received) return received.error();
      continue;
    }
    if (error == SSL_ERROR_ZERO_RETURN) return Fail("connection closed by the server");
    return Fail("TLS read failed: " + TlsErrorText());
  }
}

}  // namespace folio::security
