#include "frame/http_server.hpp"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

#include "frame/ascii.hpp"
#include "frame/blocking_pool.hpp"
#include "frame/env.hpp"
#include "frame/envelope.hpp"
#include "frame/http_wire.hpp"
#include "frame/log.hpp"
#include "frame/metrics.hpp"
#include "frame/request_record.hpp"

namespace folio::frame {
namespace {

// The buffer of a connection's reads. Asio tries each read at once, before waiting for the
// socket to become readable, unless the last read on the socket found the end of the stream. On
// a keep-alive connection under load that try fails for about every second request: a wasted
// system call. A read that came back short has emptied the socket, so with this buffer type a
// short read counts as exhausting it too, and the next read waits for the readiness event
// (edge-triggered: one comes for any byte that arrives after the read).
struct DrainingBuffer {
  boost::asio::mutable_buffer buffer;
  const boost::asio::mutable_buffer* begin() const { return &buffer; }
  const boost::asio::mutable_buffer* end() const { return &buffer + 1; }
};

}  // namespace
}  // namespace folio::frame

// Asio's read step for that buffer: the same call as its own, with the short-read rule.
namespace boost::asio::detail {
template <>
inline reactor_op::status reactive_socket_recv_op_base<folio::frame::DrainingBuffer>::do_perform(
    reactor_op* base) {
  auto* o = static_cast<reactive_socket_recv_op_base*>(base);
  const mutable_buffer& b = o->buffers_.buffer;
  if (!socket_ops::non_blocking_recv1(o->socket_, b.data(), b.size(), o->flags_, true, o->ec_,
                                      o->bytes_transferred_)) {
    return not_done;
  }
  return o->bytes_transferred_ < b.size() ? done_and_exhausted : done;
}
}  // namespace boost::asio::detail

namespace folio::frame {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// A connection's socket names its loop's executor type, which spares every operation on it the
// dispatch through a type-erased executor.
using Socket = tcp::socket::rebind_executor<asio::io_context::executor_type>::other;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 * 1024;
// After an answer that closes the connection early, what the client still sends is read and
// dropped for a while, so that closing does not reset the connection before the answer arrives.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr auto kMaxAcceptBackoff = std::chrono::milliseconds(1000);
// Bodies up to this size are copied behind the head and sent with it as one buffer.
constexpr std::size_t kJoinedBody = 1024;
// Buffers larger than this are freed between requests.
constexpr std::size_t kKeptBytes = 64 * 1024;
// Allocations from this size up get memory of their own, which returns to the system when freed;
// glibc's adaptive threshold would otherwise move large bodies into the heap, which keeps them.
constexpr int kMmapThreshold = 1 << 20;
// Many blocking threads only wait: for a shared SQLite commit, a PostgreSQL answer, a mail
// server. The more writers wait for one commit, the more of them it serves.
constexpr std::size_t kMinBlockingThreads = 16;

std::size_t CpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// The Date header, formatted once a second per thread.
std::string_view CurrentDate() {
  thread_local std::time_t last = -1;
  thread_local std::string value;
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  if (secs != last) {
    last = secs;
    value = HttpDate(now);
  }
  return value;
}

// Nanoseconds on the monotonic clock as of the kernel's last tick: a few milliseconds coarse and
// cheaper to read than the precise clock, which is all deadlines that a sweep checks at least
// 10 ms apart need.
std::int64_t CoarseTicks() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The origin form "/path?query" of a request target (absolute forms lose scheme and authority);
// nullopt when the target is not usable or its path has a malformed percent-escape.
std::optional<std::string> OriginForm(std::string_view target) {
  std::string origin;
  if (!target.empty() && target.front() == '/') {
    origin = target;
  } else if (target == "*") {
    origin = "*";
  } else {
    std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string_view scheme = target.substr(0, scheme_end);
    if (!EqualsIgnoreCase(scheme, "http") && !EqualsIgnoreCase(scheme, "https")) {
      return std::nullopt;
    }
    std::string_view rest = target.substr(scheme_end + 3);
    std::size_t path_start = rest.find_first_of("/?");
    if (path_start == std::string_view::npos) {
      origin = "/";
    } else {
      origin = rest[path_start] == '?' ? "/" : "";
      origin.append(rest.substr(path_start));
    }
  }
  std::string_view path = std::string_view(origin).substr(0, origin.find('?'));
  if (path.find('%') != std::string_view::npos && !DecodePath(path)) return std::nullopt;
  return origin;
}

struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};

Result<ListenAddress> ParseListenAddress(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Error("missing port in address");
  ListenAddress out;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error("too many colons in address");
  }
  out.host = host;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Error("unknown port");
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return Error("invalid port");
  }
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM ||
         ec == asio::error::try_again || ec == asio::error::interrupted;
}

// IPv4 clients of the dual-stack socket arrive as ::ffff:a.b.c.d; they are written as a.b.c.d.
std::string PeerText(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

std::string SignalName(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal_number);
  }
}

// Bytes received on `fd` and not yet read.
bool BytesPending(int fd) {
  int n = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The request's body framing against RFC 9112 (6.1, 6.3): 0 when it may be served, else the
// status of the refusal, after which the connection closes. A Transfer-Encoding is served only
// in HTTP/1.1, without Content-Length, with chunked last and once; other codings are not
// implemented. What Beast checks itself (Content-Length values, chunk syntax) stays with it.
int FramingRefusal(const http::request<http::string_body>& req) {
  std::vector<std::string_view> codings;
  bool has_field = false;
  for (auto [it, end] = req.equal_range(http::field::transfer_encoding); it != end; ++it) {
    has_field = true;
    std::string_view value = it->value();
    for (;;) {
      std::size_t comma = value.find(',');
      std::string_view coding = TrimBlanks(value.substr(0, comma));
      if (!coding.empty()) codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (!has_field) return 0;
  if (req.version() < 11 || req.count(http::field::content_length) > 0) return 400;
  if (codings.empty() || !EqualsIgnoreCase(codings.back(), "chunked")) return 400;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (EqualsIgnoreCase(codings[i], "chunked")) return 400;
  }
  return codings.size() == 1 ? 0 : 501;
}

bool SighupIgnored() {
  struct sigaction current {};
  return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

class Session;

// One event loop with the connections it owns, on one thread of its own. Nothing on it waits:
// chains that may block run on the blocking pool.
struct Lane {
  // Declared before the io_context: sessions destroyed with it still reach these.
  std::mutex mu;
  std::unordered_set<Session*> sessions;

  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  // Closes the connections whose deadline has passed; only its own handler touches it.
  asio::steady_timer sweep{ioc};
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o);

  // --- threads ---
  void SpawnLoop(Lane& lane);
  void LoopThread(Lane& lane);
  void LoopExited();
  // Runs the chain of `found` (the route of `c`; null when none matched) on `c`.
  void RunChain(Context& c, const Router::Match* found);
  void StopLanes();

  // --- listening ---
  Result<void> Listen();
  void Accept();
  void OnAccept(const beast::error_code& ec, Socket socket, Lane& lane);
  void StartSession(Socket socket, Lane& lane);
  void AcceptBacklog();
  void ServingFailed(folio::Error error);
  void Stop();
  void ArmSweep(Lane& lane);
  void Sweep(Lane& lane);

  // --- what a shutdown waits for: open connections, its own wake-ups, the acceptor's backlog ---
  void RequestStarted();
  void RequestEnded();

  const ServerOptions options;
  const std::size_t lane_count;
  const SteadyClock::duration sweep_interval;
  Router router;
  std::atomic<std::uint16_t> port{0};
  std::atomic<std::size_t> loop_threads{0};
  std::atomic<bool> shutting_down{false};
  // Counted without the lock; a shutdown waits for it under mu, woken by the last one to end.
  std::atomic<std::size_t> requests_in_progress{0};
  // Development mode: a serving error ends Run() on the calling thread.
  std::atomic<bool> stop_on_error{false};

  // Declared before the lanes, whose destruction reaches them.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<folio::Error> serve_error;
  int stop_signal = 0;
  bool started = false;
  bool stopped = false;

  BlockingPool pool;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::size_t next_lane = 0;    // touched only on the acceptor's strand
  bool accept_pending = false;  // the same
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  std::chrono::milliseconds accept_backoff{0};
  asio::signal_set signals;
  // Last, so that no scrape reads the lanes while they are destroyed.
  std::vector<metrics::GaugeHandle> gauges;
};

// One connection. Its handlers never run at the same time, because each one starts at most one
// further operation as its last act; a chain on the pool touches only ctx_ and hands the
// connection back to its loop when it returns. The sweep reaches it only through Expire(), which
// works on the descriptor under mu_; the shutdown through Wake(), posted to its loop.
//
// A shutdown must not end while a request may still begin: a session holds one count in
// requests_in_progress from its acceptance until it closes, or until it only drains what follows
// a refused request. The count stays put between the requests of a connection, so that serving
// one touches no memory that another loop writes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& server, Lane& lane, Socket socket)
      : server_(server), lane_(lane), socket_(std::move(socket)), fd_(socket_.native_handle()) {
    beast::error_code ec;
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) ctx_.SetPeerAddress(PeerText(peer.address()));
    server_.RequestStarted();
  }

  ~Session() {
    {
      std::lock_guard lock(lane_.mu);
      lane_.sessions.erase(this);
    }
    Uncount();
  }

  // On its loop.
  void Start() {
    {
      std::lock_guard lock(lane_.mu);
      lane_.sessions.insert(this);
    }
    // Answers are first written without waiting (see Answer()).
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
    WaitForRequest();
  }

  // From the sweep: ends the connection when its deadline has passed.
  void Expire(std::int64_t now) {
    if (deadline_.load(std::memory_order_relaxed) > now) return;
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  // On its loop, from the shutdown, which took a count for it: an idle connection stops waiting,
  // and OnRead() then serves a request whose bytes are in the socket or closes.
  void Wake() {
    if (waiting_) {
      beast::error_code ignored;
      socket_.cancel(ignored);
    }
    server_.RequestEnded();
  }

 private:
  void SetDeadline(std::chrono::nanoseconds after) {
    deadline_.store(CoarseTicks() + after.count(), std::memory_order_relaxed);
  }

  void Uncount() {
    if (std::exchange(counted_, false)) server_.RequestEnded();
  }

  void WaitForRequest() {
    if (buffer_.size() > 0) return BeginRequest();
    // During a shutdown a request whose bytes have arrived is served; the connection closes
    // after it.
    if (server_.shutting_down.load() && !BytesPending(socket_.native_handle())) return Close();
    waiting_ = true;
    SetDeadline(server_.options.idle_timeout);
    Read();
  }

  void Read() {
    socket_.async_read_some(DrainingBuffer{buffer_.prepare(kReadChunk)},
                            [self = shared_from_this()](const beast::error_code& ec,
                                                        std::size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(const beast::error_code& ec, std::size_t n) {
    if (ec && ec == asio::error::operation_aborted && socket_.is_open() &&
        BytesPending(socket_.native_handle())) {
      return Read();
    }
    if (ec || n == 0) return Close();
    buffer_.commit(n);
    if (!active_) return BeginRequest();
    Parse();
  }

  void BeginRequest() {
    waiting_ = false;
    active_ = true;
    SetDeadline(server_.options.read_timeout);
    continue_sent_ = false;
    header_checked_ = false;
    parser_.emplace();
    parser_->header_limit(server_.options.max_header_bytes);
    SetBodyLimit(server_.options.max_request_body_size);
    Parse();
  }

  void SetBodyLimit(std::int64_t limit) {
    if (limit > 0) {
      parser_->body_limit(static_cast<std::uint64_t>(limit));
    } else {
      parser_->body_limit(boost::none);
    }
  }

  void Parse() {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      beast::error_code ec;
      std::size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        // Beast's field store holds fields below 64 KiB only.
        ec = http::error::header_limit;
      }
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return OnParseError(ec);
      if (parser_->is_header_done() && !header_checked_) {
        header_checked_ = true;
        if (!AcceptHeader()) return;
      }
      if (used == 0) break;
    }
    if (parser_->is_done()) return Dispatch();
    if (parser_->is_header_done() && !continue_sent_ && ExpectsContinue()) {
      continue_sent_ = true;
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(out_),
                        [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                          if (ec) return self->Close();
                          self->Read();
                        });
      return;
    }
    Read();
  }

  // Once the header is in: the framing rules, then the route's own body limit. False when the
  // request has been refused.
  bool AcceptHeader() {
    const auto& req = parser_->get();
    if (int status = FramingRefusal(req); status != 0) {
      Refuse(status, "text/plain; charset=utf-8",
             status == 501 ? "501 Not Implemented" : "400 Bad Request");
      return false;
    }
    target_ = OriginForm(req.target());
    if (!target_) {
      Refuse(400, "text/plain; charset=utf-8", "400 Bad Request");
      return false;
    }
    std::string_view raw_path = std::string_view(*target_).substr(0, target_->find('?'));
    std::optional<std::string> decoded;
    if (raw_path.find('%') != std::string_view::npos) decoded = DecodePath(raw_path);
    match_ = server_.router.Find(req.method_string(), decoded ? *decoded : raw_path);
    // A request that matches no route is answered on the event loop.
    traits_ = match_ ? match_->route->traits : RouteTraits{.on_loop = true};
    std::int64_t outer = server_.options.max_request_body_size;
    if (traits_.max_body > 0 && (outer <= 0 || traits_.max_body < outer)) {
      auto declared = parser_->content_length();
      if (declared && *declared > static_cast<std::uint64_t>(traits_.max_body)) {
        Refuse(413, "text/plain; charset=utf-8", "Request Entity Too Large");
        return false;
      }
      SetBodyLimit(traits_.max_body);
    }
    return true;
  }

  bool ExpectsContinue() const {
    const auto& req = parser_->get();
    auto expect = req.find(http::field::expect);
    return req.version() == 11 && expect != req.end() &&
           EqualsIgnoreCase(expect->value(), "100-continue");
  }

  void OnParseError(const beast::error_code& ec) {
    if (ec == http::error::body_limit) {
      return Refuse(413, "text/plain; charset=utf-8", "Request Entity Too Large");
    }
    if (ec == http::error::header_limit) {
      return Refuse(431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large");
    }
    Refuse(400, "text/plain; charset=utf-8", "400 Bad Request");
  }

  const Router::Match* Found() const { return match_ ? &*match_ : nullptr; }

  void Dispatch() {
    auto& req = parser_->get();
    keep_alive_ = req.keep_alive();
    http11_ = req.version() >= 11;
    head_ = req.method() == http::verb::head;
    ctx_.Reset(req.method_string(), std::move(*target_), std::move(req.body()));
    for (const auto& field : req) ctx_.AddHeader(field.name_string(), field.value());
    parser_.reset();
    target_.reset();

    // A chain may take as long as it needs; the deadlines cover only reading and writing.
    deadline_.store(std::numeric_limits<std::int64_t>::max(), std::memory_order_relaxed);
    started_ = SteadyClock::now();
    RecordStart();
    if (traits_.on_loop) {
      ctx_.SetOnPool(false);
      server_.RunChain(ctx_, Found());
      if (!ctx_.OffloadRequested()) return Answer();
      ctx_.PrepareRerun();
    }
    ctx_.SetOnPool(true);
    // The job keeps the server alive too: it may outlive a Server that gave up waiting. The
    // session leaves the job before the server does.
    bool queued = server_.pool.TrySubmit(
        [self = shared_from_this(), server = server_.shared_from_this()]() mutable {
          self->server_.RunChain(self->ctx_, self->Found());
          Lane& lane = self->lane_;
          asio::post(lane.ioc, [session = std::move(self)] { session->Answer(); });
        });
    if (queued) return;
    // Pool and queue are full: the client may try again shortly. The refusal is counted under
    // the route that the chain did not get to run.
    ctx_.PrepareRerun();
    if (const Router::Match* found = Found()) ctx_.SetRoute(found->route);
    resps::Custom(ctx_, 503, "service unavailable", nullptr);
    ctx_.SetHeader("Retry-After", "1");
    Answer();
  }

  void Answer() {
    bool keep_alive = keep_alive_ && !server_.shutting_down.load(std::memory_order_acquire);
    const bool with_body =
        SerializeResponseHead(ctx_, {http11_, keep_alive, head_, CurrentDate()}, out_);
    // The body stays in the context (which may share it with a kept answer) until written; a
    // small one joins the head, and one buffer is sent with a cheaper call than two.
    std::string_view body = with_body ? std::string_view(ctx_.ResponseBody()) : "";
    if (body.size() <= kJoinedBody) {
      out_.append(body);
      body = {};
    }
    RecordAnswer(ctx_, SteadyClock::now() - started_, out_.size() + body.size(),
                 server_.options.access_log);
    SetDeadline(server_.options.write_timeout);
    // An answer mostly fits the socket's send buffer: written here at once, it takes no trip
    // through the loop's queue. What is left waits for the socket; after a pipelined request the
    // next one is taken from the queue too, so that serving them does not nest calls.
    beast::error_code failed;
    std::size_t written =
        body.empty() ? socket_.write_some(asio::buffer(out_), failed)
                     : socket_.write_some(std::array<asio::const_buffer, 2>{asio::buffer(out_),
                                                                            asio::buffer(body)},
                                          failed);
    if (failed && failed == asio::error::would_block) {
      failed = {};
      written = 0;
    }
    if (failed || (written == out_.size() + body.size() && buffer_.size() == 0)) {
      return OnWritten(keep_alive, failed);
    }
    const std::size_t in_head = std::min(written, out_.size());
    const std::array<asio::const_buffer, 2> rest = {asio::buffer(out_) + in_head,
                                                    asio::buffer(body) + (written - in_head)};
    asio::async_write(
        socket_, rest,
        [self = shared_from_this(), keep_alive](const beast::error_code& ec, std::size_t) {
          self->OnWritten(keep_alive, ec);
        });
  }

  void OnWritten(bool keep_alive, const beast::error_code& ec) {
    active_ = false;
    ReleaseLargeBuffers();
    if (ec) return Close();
    if (!keep_alive) {
      beast::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      return Close();
    }
    WaitForRequest();
  }

  // The server's own answer to a request it will not serve; the connection then closes.
  void Refuse(int status, std::string_view content_type, std::string_view body) {
    RecordRefusal(status);
    parser_.reset();
    target_.reset();
    out_ = PlainResponse(status, content_type, body, CurrentDate());
    SetDeadline(server_.options.write_timeout);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                        self->OnRefusalWritten(ec);
                      });
  }

  void OnRefusalWritten(const beast::error_code& ec) {
    active_ = false;
    if (ec) return Close();
    // What the client still sends is dropped, and a shutdown need not wait for it.
    Uncount();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    buffer_.shrink_to_fit();
    SetDeadline(kDrainTime);
    Drain();
  }

  void Drain() {
    socket_.async_read_some(
        buffer_.prepare(kReadChunk),
        [self = shared_from_this()](const beast::error_code& ec, std::size_t n) {
          self->drained_ += n;
          if (ec || n == 0 || self->drained_ >= kDrainLimit) {
            return self->Close();
          }
          self->buffer_.clear();
          self->Drain();
        });
  }

  // A kept-alive connection does not hold on to the memory of one large request or answer.
  void ReleaseLargeBuffers() {
    if (ctx_.Body().capacity() > kKeptBytes || ctx_.ResponseBody().capacity() > kKeptBytes) {
      ctx_.Reset({}, {}, {}, {});
    }
    if (out_.capacity() > kKeptBytes) std::string().swap(out_);
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptBytes) buffer_.shrink_to_fit();
  }

  void Close() {
    active_ = false;
    waiting_ = false;
    Uncount();
    std::lock_guard lock(mu_);
    beast::error_code ignored;
    socket_.close(ignored);
    fd_ = -1;
  }

  Server::Impl& server_;
  Lane& lane_;
  Socket socket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<std::string> target_;  // the origin form, once the header is in
  RouteTraits traits_;
  std::optional<Router::Match> match_;  // the route of the request being served
  Context ctx_;
  std::string out_;
  bool active_ = false;  // from a request's first byte to the end of its answer
  bool continue_sent_ = false;
  bool header_checked_ = false;
  bool keep_alive_ = true;
  bool http11_ = true;
  bool head_ = false;
  std::size_t drained_ = 0;
  SteadyClock::time_point started_;  // when the chain began, for the request's duration
  std::atomic<std::int64_t> deadline_{0};

  bool waiting_ = false;  // idle between requests
  bool counted_ = true;   // holds its count in requests_in_progress

  std::mutex mu_;  // guards fd_ against Expire()
  int fd_;
};

Server::Impl::Impl(ServerOptions o)
    : options(std::move(o)),
      lane_count(std::max<std::size_t>(1, options.loops == 0 ? CpuCount() : options.loops)),
      sweep_interval(std::clamp<SteadyClock::duration>(
          std::min({options.read_timeout, options.idle_timeout, options.write_timeout}) / 4,
          std::chrono::milliseconds(10), std::chrono::seconds(1))),
      pool(options.blocking_threads != 0
               ? options.blocking_threads
               : std::max<std::size_t>(kMinBlockingThreads, 2 * lane_count),
           options.blocking_queue),
      lanes([&] {
        std::vector<std::unique_ptr<Lane>> out;
        for (std::size_t i = 0; i < lane_count; ++i) out.push_back(std::make_unique<Lane>());
        return out;
      }()),
      acceptor(asio::make_strand(lanes[0]->ioc)),
      accept_retry(acceptor.get_executor()),
      signals(lanes[0]->ioc) {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // Each thread would otherwise get a heap of its own, which keeps what it once held: with many
  // blocking threads that is most of the resident memory. Two per loop still spares the loops
  // each other's lock.
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max<std::size_t>(4, 2 * lane_count)));
}

// --- threads ---

void Server::Impl::SpawnLoop(Lane& lane) {
  loop_threads.fetch_add(1, std::memory_order_acq_rel);
  try {
    std::thread([self = shared_from_this(), &lane] { self->LoopThread(lane); }).detach();
  } catch (const std::system_error& e) {
    LoopExited();
    log::Error(std::string("Failed to start a server thread: ") + e.what());
  }
}

void Server::Impl::LoopThread(Lane& lane) {
  while (!lane.ioc.stopped()) {
    try {
      lane.ioc.run();
    } catch (const std::exception& e) {
      log::Error(std::string("Server thread error: ") + e.what());
    }
  }
  LoopExited();
}

void Server::Impl::LoopExited() {
  loop_threads.fetch_sub(1, std::memory_order_acq_rel);
  std::lock_guard lock(mu);
  cv.notify_all();
}

void Server::Impl::RunChain(Context& c, const Router::Match* found) {
  try {
    router.Dispatch(c, found);
  } catch (const std::exception& e) {
    log::Error(std::string("Request handler failed: ") + e.what());
    c.ClearResponse();
    resps::InternalServerError(c, "internal server error");
  } catch (...) {
    log::Error("Request handler failed: unknown exception");
    c.ClearResponse();
    resps::InternalServerError(c, "internal server error");
  }
}

void Server::Impl::StopLanes() {
  for (auto& lane : lanes) {
    lane->work.reset();
    lane->ioc.stop();
  }
}

// --- listening ---

Result<void> Server::Impl::Listen() {
  auto fail = [&](std::string_view reason) {
    return folio::Error("listen tcp " + options.address + ": " + std::string(reason));
  };
  auto parsed = ParseListenAddress(options.address);
  if (!parsed) return fail(parsed.error().Text());

  beast::error_code ec;
  tcp::endpoint endpoint;
  if (parsed->host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), parsed->port);
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      // No IPv6 on this host: every IPv4 interface, then.
      beast::error_code ignored;
      acceptor.close(ignored);
      endpoint = tcp::endpoint(tcp::v4(), parsed->port);
      ec.clear();
      acceptor.open(tcp::v4(), ec);
    }
  } else {
    auto ip = asio::ip::make_address(parsed->host, ec);
    if (ec) return fail("unknown host " + parsed->host);
    endpoint = tcp::endpoint(ip, parsed->port);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket: " + ec.message());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message());
  port.store(acceptor.local_endpoint().port(), std::memory_order_release);
  std::string shown = endpoint.address().to_string();
  if (endpoint.address().is_v6()) shown = "[" + shown + "]";
  log::Info("HTTP server listening on " + shown + ":" + std::to_string(port.load()));
  asio::post(acceptor.get_executor(), [this] { Accept(); });
  for (auto& lane : lanes) ArmSweep(*lane);
  return {};
}

void Server::Impl::Accept() {
  Lane& lane = *lanes[next_lane];
  next_lane = (next_lane + 1) % lanes.size();
  accept_pending = true;
  acceptor.async_accept(lane.ioc, [this, &lane](const beast::error_code& ec, Socket socket) {
    OnAccept(ec, std::move(socket), lane);
  });
}

void Server::Impl::OnAccept(const beast::error_code& ec, Socket socket, Lane& lane) {
  accept_pending = false;
  if (!acceptor.is_open()) {
    // The last accept, after Stop(): a connection it took is still served, and the shutdown's
    // backlog token ends here.
    if (!ec) StartSession(std::move(socket), lane);
    if (shutting_down.load()) RequestEnded();
    return;
  }
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    if (!IsTemporaryAcceptError(ec)) return ServingFailed(folio::Error("accept: " + ec.message()));
    accept_backoff = accept_backoff.count() == 0 ? std::chrono::milliseconds(5)
                                                 : std::min(accept_backoff * 2, kMaxAcceptBackoff);
    log::Warn("Accept error: " + ec.message() + "; retrying in " +
              std::to_string(accept_backoff.count()) + "ms");
    accept_retry.expires_after(accept_backoff);
    accept_retry.async_wait([this](const beast::error_code& wait_ec) {
      if (!wait_ec && acceptor.is_open()) Accept();
    });
    return;
  }
  accept_backoff = std::chrono::milliseconds(0);
  StartSession(std::move(socket), lane);
  Accept();
}

void Server::Impl::StartSession(Socket socket, Lane& lane) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int seconds = static_cast<int>(options.tcp_keep_alive.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  // Started on its own loop, which owns everything it touches; the count it takes at once keeps
  // a shutdown waiting until then.
  auto session = std::make_shared<Session>(*this, lane, std::move(socket));
  asio::post(lane.ioc, [session = std::move(session)] { session->Start(); });
}

// On the acceptor's strand, during a shutdown: the connections the kernel has accepted and we
// have not are served when a request has begun to arrive on them, closed otherwise.
void Server::Impl::AcceptBacklog() {
  beast::error_code ec;
  acceptor.non_blocking(true, ec);
  while (!ec) {
    Lane& lane = *lanes[next_lane];
    Socket socket(lane.ioc);
    acceptor.accept(socket, ec);
    if (ec) break;
    next_lane = (next_lane + 1) % lanes.size();
    StartSession(std::move(socket), lane);
  }
}

void Server::Impl::ArmSweep(Lane& lane) {
  lane.sweep.expires_after(sweep_interval);
  lane.sweep.async_wait([this, &lane](const beast::error_code& ec) {
    if (ec) return;
    Sweep(lane);
    ArmSweep(lane);
  });
}

void Server::Impl::Sweep(Lane& lane) {
  const std::int64_t now = CoarseTicks();
  std::lock_guard lock(lane.mu);
  for (Session* session : lane.sessions) session->Expire(now);
}

void Server::Impl::ServingFailed(folio::Error error) {
  {
    std::lock_guard lock(mu);
    if (!serve_error) serve_error = std::move(error);
    cv.notify_all();
  }
  if (stop_on_error.load(std::memory_order_acquire)) StopLanes();
}

void Server::Impl::Stop() {
  if (shutting_down.exchange(true)) return;
  // The backlog counts as a request in progress until it has been taken.
  RequestStarted();
  asio::post(acceptor.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    if (self->acceptor.is_open()) self->AcceptBacklog();
    self->acceptor.close(ignored);
    self->accept_retry.cancel();
    self->signals.cancel(ignored);
    if (!self->accept_pending) self->RequestEnded();
  });
}

// --- requests ---

void Server::Impl::RequestStarted() { requests_in_progress.fetch_add(1); }

void Server::Impl::RequestEnded() {
  // Sequentially consistent with Shutdown(), which sets shutting_down and then reads the count.
  if (requests_in_progress.fetch_sub(1) == 1 && shutting_down.load()) {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
}

// --- Server ---

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() {
  std::unique_lock lock(impl_->mu);
  if (!impl_->started || impl_->stopped) return;
  lock.unlock();
  Shutdown(std::chrono::milliseconds(0));
}

Router& Server::Routes() { return impl_->router; }

std::uint16_t Server::Port() const { return impl_->port.load(std::memory_order_acquire); }

std::size_t Server::ThreadCount() const {
  return impl_->loop_threads.load(std::memory_order_acquire) + impl_->pool.Threads();
}

std::size_t Server::WaitingChains() const { return impl_->pool.Queued(); }

Result<void> Server::Start() {
  if (auto listening = impl_->Listen(); !listening) return listening;
  {
    std::lock_guard lock(impl_->mu);
    impl_->started = true;
  }
  for (auto& lane : impl_->lanes) impl_->SpawnLoop(*lane);
  Impl* impl = impl_.get();
  impl->gauges.push_back(metrics::Default().AddGauge(
      "folio_blocking_pool_size", "Threads that run handler chains which may block.", {},
      [impl] { return static_cast<double>(impl->pool.Threads()); }));
  impl->gauges.push_back(metrics::Default().AddGauge(
      "folio_blocking_pool_busy", "Blocking threads inside a handler chain now.", {},
      [impl] { return static_cast<double>(impl->pool.Busy()); }));
  impl->gauges.push_back(metrics::Default().AddGauge(
      "folio_blocking_pool_queued", "Handler chains waiting for a blocking thread now.", {},
      [impl] { return static_cast<double>(impl->pool.Queued()); }));
  return {};
}

bool Server::Shutdown(std::chrono::milliseconds wait) {
  Impl& impl = *impl_;
  auto deadline = SteadyClock::now() + wait;
  impl.Stop();
  {
    std::lock_guard lock(impl.mu);
    if (impl.stopped) return impl.requests_in_progress.load() == 0;
  }
  for (auto& lane : impl.lanes) {
    std::lock_guard lock(lane->mu);
    for (Session* session : lane->sessions) {
      std::shared_ptr<Session> alive = session->weak_from_this().lock();
      if (!alive) continue;
      impl.RequestStarted();
      asio::post(lane->ioc, [alive = std::move(alive)] { alive->Wake(); });
    }
  }

  std::unique_lock lock(impl.mu);
  bool finished =
      impl.cv.wait_until(lock, deadline, [&] { return impl.requests_in_progress.load() == 0; });
  impl.stopped = true;
  lock.unlock();
  impl.StopLanes();
  impl.pool.Stop();
  // Loop threads leave at once; a pool thread still inside a chain leaves when it returns.
  lock.lock();
  impl.cv.wait(lock, [&] { return impl.loop_threads.load(std::memory_order_acquire) == 0; });
  lock.unlock();
  impl.pool.WaitForIdleThreads();
  return finished;
}

Result<void> Server::Run() {
  Impl& impl = *impl_;
  if (impl.options.mode == Mode::kDevelopment) {
    log::Info("Running in development mode");
    if (auto listening = impl.Listen(); !listening) return listening;
    {
      std::lock_guard lock(impl.mu);
      impl.started = true;
    }
    impl.stop_on_error.store(true, std::memory_order_release);
    for (std::size_t i = 1; i < impl.lanes.size(); ++i) impl.SpawnLoop(*impl.lanes[i]);
    // The calling thread serves the first lane, until a serving error stops every lane.
    impl.loop_threads.fetch_add(1, std::memory_order_acq_rel);
    impl.LoopThread(*impl.lanes[0]);
    std::lock_guard lock(impl.mu);
    if (impl.serve_error) return *impl.serve_error;
    return folio::Error("server stopped");
  }

  log::Info("Running in production mode");
  impl.signals.add(SIGINT);
  impl.signals.add(SIGTERM);
  if (!SighupIgnored()) impl.signals.add(SIGHUP);
  impl.signals.async_wait([&impl](const beast::error_code& ec, int signal_number) {
    if (ec) return;
    std::lock_guard lock(impl.mu);
    impl.stop_signal = signal_number;
    impl.cv.notify_all();
  });
  if (auto started = Start(); !started) return started;
  std::unique_lock lock(impl.mu);
  impl.cv.wait(lock, [&] { return impl.stop_signal != 0 || impl.serve_error.has_value(); });
  if (impl.stop_signal == 0) {
    folio::Error failed = *impl.serve_error;
    lock.unlock();
    Shutdown(std::chrono::milliseconds(0));
    return failed;
  }
  int signal_number = impl.stop_signal;
  lock.unlock();
  log::Info("Received " + SignalName(signal_number) + ", shutting down (waiting at most " +
            std::to_string(impl.options.shutdown_wait.count()) + "ms for requests in progress)");
  if (!Shutdown(impl.options.shutdown_wait)) {
    log::Warn("Shutdown timed out with requests still in progress");
  }
  if (impl.pool.Busy() > 0) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return {};
}

}  // namespace folio::frame
