#include "frame/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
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
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "frame/ascii.hpp"
#include "frame/env.hpp"
#include "frame/envelope.hpp"
#include "frame/http_wire.hpp"
#include "frame/log.hpp"
#include "frame/metrics.hpp"
#include "frame/request_record.hpp"

namespace folio::frame {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 * 1024;
// After an answer that closes the connection early, what the client still sends is read and
// dropped for a while, so that closing does not reset the connection before the answer arrives.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr auto kMaxAcceptBackoff = std::chrono::milliseconds(1000);
// Buffers larger than this are freed between requests.
constexpr std::size_t kKeptBytes = 64 * 1024;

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

std::int64_t Ticks(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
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

bool SighupIgnored() {
  struct sigaction current {};
  return ::sigaction(SIGHUP, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

class Session;

// One event loop with the connections it owns, normally on one thread of its own that also runs
// the handler chains, so a request that never blocks costs no hand-over between threads. When
// every thread of a lane has been inside chains for a whole monitor tick, a helper thread joins
// the lane, so its sockets keep being served while chains block. Helpers leave after
// thread_idle_timeout without work.
struct Lane {
  // Declared before the io_context: sessions destroyed with it still reach these.
  std::mutex mu;
  std::unordered_set<Session*> sessions;
  std::atomic<std::size_t> threads{0};
  std::atomic<std::size_t> in_chain{0};
  std::atomic<std::uint64_t> chain_events{0};  // chains begun or ended, for the monitor
  std::uint64_t monitor_seen = 0;              // touched only by the monitor

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  // Closes the connections whose deadline has passed; only its own handler touches it.
  asio::steady_timer sweep{ioc};
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o);

  // --- threads ---
  void Spawn(Lane& lane, bool primary);
  void PrimaryLoop(Lane& lane);
  void HelperLoop(Lane& lane);
  bool TryRetire(Lane& lane);
  void ThreadExited(Lane& lane);
  void RunChain(Lane& lane, Context& c);
  void StopLanes();
  void StartMonitor();
  void StopMonitor();
  void Monitor();

  // --- listening ---
  Result<void> Listen();
  void Accept();
  void OnAccept(const beast::error_code& ec, tcp::socket socket, Lane& lane);
  void ServingFailed(folio::Error error);
  void Stop();
  void ArmSweep(Lane& lane);
  void Sweep(Lane& lane);

  // --- requests ---
  void RequestStarted();
  void RequestEnded();

  const ServerOptions options;
  const std::size_t lane_count;
  const SteadyClock::duration sweep_interval;
  Router router;
  std::atomic<std::uint16_t> port{0};
  std::atomic<std::size_t> threads{0};
  std::atomic<bool> shutting_down{false};
  // Counted without the lock; a shutdown waits for it under mu, woken by the last request.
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
  bool monitor_stop = false;
  std::thread monitor;

  std::vector<std::unique_ptr<Lane>> lanes;
  std::size_t next_lane = 0;  // touched only on the acceptor's strand
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  std::chrono::milliseconds accept_backoff{0};
  asio::signal_set signals;
  // Last, so that no scrape reads the lanes while they are destroyed.
  std::vector<metrics::GaugeHandle> gauges;
};

// One connection. Its handlers never run at the same time, because each one starts at most one
// further operation as its last act; the sweep and the shutdown reach it only through Expire()
// and WakeIfIdle(), which work on the descriptor under mu_.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& server, Lane& lane, tcp::socket socket)
      : server_(server), lane_(lane), socket_(std::move(socket)), fd_(socket_.native_handle()) {
    beast::error_code ec;
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) ctx_.SetPeerAddress(PeerText(peer.address()));
  }

  ~Session() {
    {
      std::lock_guard lock(lane_.mu);
      lane_.sessions.erase(this);
    }
    if (active_) server_.RequestEnded();
  }

  void Start() {
    {
      std::lock_guard lock(lane_.mu);
      lane_.sessions.insert(this);
    }
    WaitForRequest();
  }

  // From the sweep: ends the connection when its deadline has passed.
  void Expire(std::int64_t now) {
    if (deadline_.load(std::memory_order_relaxed) > now) return;
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  // From the shutdown: ends the connection when it waits for a request.
  void WakeIfIdle() {
    std::lock_guard lock(mu_);
    if (waiting_ && fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  void SetDeadline(std::chrono::nanoseconds after) {
    deadline_.store(Ticks(SteadyClock::now()) + after.count(), std::memory_order_relaxed);
  }

  void SetWaiting(bool waiting) {
    std::lock_guard lock(mu_);
    waiting_ = waiting;
  }

  void WaitForRequest() {
    if (buffer_.size() > 0) return BeginRequest();
    SetWaiting(true);
    SetDeadline(server_.options.idle_timeout);
    if (server_.shutting_down.load(std::memory_order_acquire)) return Close();
    Read();
  }

  void Read() {
    socket_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](const beast::error_code& ec,
                                                        std::size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(const beast::error_code& ec, std::size_t n) {
    if (ec || n == 0) return Close();
    buffer_.commit(n);
    if (!active_) {
      SetWaiting(false);
      return BeginRequest();
    }
    Parse();
  }

  void BeginRequest() {
    active_ = true;
    server_.RequestStarted();
    SetDeadline(server_.options.read_timeout);
    continue_sent_ = false;
    parser_.emplace();
    parser_->header_limit(server_.options.max_header_bytes);
    if (server_.options.max_request_body_size > 0) {
      parser_->body_limit(static_cast<std::uint64_t>(server_.options.max_request_body_size));
    } else {
      parser_->body_limit(boost::none);
    }
    Parse();
  }

  void Parse() {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      beast::error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return OnParseError(ec);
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

  void Dispatch() {
    auto& req = parser_->get();
    std::optional<std::string> target = OriginForm(req.target());
    if (!target) return Refuse(400, "text/plain; charset=utf-8", "400 Bad Request");
    std::vector<Context::HeaderField> headers;
    headers.reserve(8);
    for (const auto& field : req) {
      headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    bool keep_alive = req.keep_alive();
    bool http11 = req.version() >= 11;
    bool head = req.method() == http::verb::head;
    ctx_.Reset(std::string(req.method_string()), std::move(*target), std::move(headers),
               std::move(req.body()));
    parser_.reset();

    // A chain may take as long as it needs; the deadlines cover only reading and writing.
    deadline_.store(std::numeric_limits<std::int64_t>::max(), std::memory_order_relaxed);
    const auto started = std::chrono::steady_clock::now();
    RecordStart();
    server_.RunChain(lane_, ctx_);

    keep_alive = keep_alive && !server_.shutting_down.load(std::memory_order_acquire);
    SerializeResponse(ctx_, {http11, keep_alive, head, CurrentDate()}, out_);
    RecordAnswer(ctx_, std::chrono::steady_clock::now() - started, out_.size(),
                 server_.options.access_log);
    SetDeadline(server_.options.write_timeout);
    asio::async_write(
        socket_, asio::buffer(out_),
        [self = shared_from_this(), keep_alive](const beast::error_code& ec, std::size_t) {
          self->OnWritten(keep_alive, ec);
        });
  }

  void OnWritten(bool keep_alive, const beast::error_code& ec) {
    EndRequest();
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
    out_ = PlainResponse(status, content_type, body, CurrentDate());
    SetDeadline(server_.options.write_timeout);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                        self->OnRefusalWritten(ec);
                      });
  }

  void OnRefusalWritten(const beast::error_code& ec) {
    EndRequest();
    if (ec) return Close();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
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
    if (ctx_.Body().size() > kKeptBytes || ctx_.ResponseBody().size() > kKeptBytes) {
      ctx_.Reset({}, {}, {}, {});
    }
    if (out_.capacity() > kKeptBytes) std::string().swap(out_);
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptBytes) buffer_.shrink_to_fit();
  }

  void EndRequest() {
    if (!active_) return;
    active_ = false;
    server_.RequestEnded();
  }

  void Close() {
    EndRequest();
    std::lock_guard lock(mu_);
    beast::error_code ignored;
    socket_.close(ignored);
    fd_ = -1;
  }

  Server::Impl& server_;
  Lane& lane_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Context ctx_;
  std::string out_;
  bool active_ = false;  // from a request's first byte to the end of its answer
  bool continue_sent_ = false;
  std::size_t drained_ = 0;
  std::atomic<std::int64_t> deadline_{0};

  std::mutex mu_;  // guards fd_ and waiting_ against Expire() and WakeIfIdle()
  int fd_;
  bool waiting_ = false;  // idle between requests
};

Server::Impl::Impl(ServerOptions o)
    : options(std::move(o)),
      lane_count(
          std::max<std::size_t>(1, options.min_threads == 0 ? CpuCount() : options.min_threads)),
      sweep_interval(std::clamp<SteadyClock::duration>(
          std::min({options.read_timeout, options.idle_timeout, options.write_timeout}) / 4,
          std::chrono::milliseconds(10), std::chrono::seconds(1))),
      lanes([&] {
        std::vector<std::unique_ptr<Lane>> out;
        for (std::size_t i = 0; i < lane_count; ++i) out.push_back(std::make_unique<Lane>());
        return out;
      }()),
      acceptor(asio::make_strand(lanes[0]->ioc)),
      accept_retry(acceptor.get_executor()),
      signals(lanes[0]->ioc) {}

// --- threads ---

void Server::Impl::Spawn(Lane& lane, bool primary) {
  threads.fetch_add(1, std::memory_order_acq_rel);
  lane.threads.fetch_add(1, std::memory_order_acq_rel);
  try {
    std::thread([self = shared_from_this(), &lane, primary] {
      if (primary) {
        self->PrimaryLoop(lane);
      } else {
        self->HelperLoop(lane);
      }
    }).detach();
  } catch (const std::system_error& e) {
    ThreadExited(lane);
    log::Error(std::string("Failed to start a server thread: ") + e.what());
  }
}

void Server::Impl::PrimaryLoop(Lane& lane) {
  while (!lane.ioc.stopped()) {
    try {
      lane.ioc.run();
    } catch (const std::exception& e) {
      log::Error(std::string("Server thread error: ") + e.what());
    }
  }
  ThreadExited(lane);
}

void Server::Impl::HelperLoop(Lane& lane) {
  for (;;) {
    std::size_t ran = 0;
    try {
      ran = lane.ioc.run_one_for(options.thread_idle_timeout);
    } catch (const std::exception& e) {
      log::Error(std::string("Server thread error: ") + e.what());
      continue;
    }
    if (ran != 0) continue;
    if (lane.ioc.stopped()) break;
    if (TryRetire(lane)) return;
  }
  ThreadExited(lane);
}

bool Server::Impl::TryRetire(Lane& lane) {
  std::size_t current = lane.threads.load(std::memory_order_acquire);
  for (;;) {
    std::size_t busy = lane.in_chain.load(std::memory_order_acquire);
    // The primary never retires, so one thread beyond the busy ones stays.
    if (current <= busy + 1) return false;
    if (lane.threads.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
      break;
    }
  }
  threads.fetch_sub(1, std::memory_order_acq_rel);
  std::lock_guard lock(mu);
  cv.notify_all();
  return true;
}

void Server::Impl::ThreadExited(Lane& lane) {
  lane.threads.fetch_sub(1, std::memory_order_acq_rel);
  threads.fetch_sub(1, std::memory_order_acq_rel);
  std::lock_guard lock(mu);
  cv.notify_all();
}

void Server::Impl::RunChain(Lane& lane, Context& c) {
  lane.in_chain.fetch_add(1, std::memory_order_acq_rel);
  lane.chain_events.fetch_add(1, std::memory_order_relaxed);
  try {
    router.Dispatch(c);
  } catch (const std::exception& e) {
    log::Error(std::string("Request handler failed: ") + e.what());
    c.ClearResponse();
    resps::InternalServerError(c, "internal server error");
  } catch (...) {
    log::Error("Request handler failed: unknown exception");
    c.ClearResponse();
    resps::InternalServerError(c, "internal server error");
  }
  lane.chain_events.fetch_add(1, std::memory_order_relaxed);
  lane.in_chain.fetch_sub(1, std::memory_order_acq_rel);
}

void Server::Impl::StartMonitor() {
  monitor = std::thread([this] { Monitor(); });
}

void Server::Impl::StopMonitor() {
  {
    std::lock_guard lock(mu);
    monitor_stop = true;
    cv.notify_all();
  }
  if (monitor.joinable()) monitor.join();
}

// A lane whose threads are all inside chains that neither began nor ended during a whole tick
// is held up by blocking work: it gets a helper. The tick is short while chains run and grows
// while the server is idle.
void Server::Impl::Monitor() {
  constexpr auto kBusyTick = std::chrono::milliseconds(1);
  constexpr auto kIdleTick = std::chrono::milliseconds(20);
  auto tick = kBusyTick;
  std::unique_lock lock(mu);
  while (!cv.wait_for(lock, tick, [&] { return monitor_stop; })) {
    lock.unlock();
    bool active = false;
    for (auto& lane : lanes) {
      std::uint64_t events = lane->chain_events.load(std::memory_order_relaxed);
      std::size_t busy = lane->in_chain.load(std::memory_order_acquire);
      std::size_t lane_threads = lane->threads.load(std::memory_order_acquire);
      active = active || busy > 0 || events != lane->monitor_seen;
      if (busy > 0 && busy >= lane_threads && events == lane->monitor_seen &&
          threads.load(std::memory_order_acquire) < options.max_threads) {
        Spawn(*lane, false);
      }
      lane->monitor_seen = events;
    }
    tick = active ? kBusyTick : std::min(tick * 2, kIdleTick);
    lock.lock();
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
  acceptor.async_accept(lane.ioc, [this, &lane](const beast::error_code& ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket), lane);
  });
}

void Server::Impl::OnAccept(const beast::error_code& ec, tcp::socket socket, Lane& lane) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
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
  if (!shutting_down.load(std::memory_order_acquire)) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    int seconds = static_cast<int>(options.tcp_keep_alive.count());
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    std::make_shared<Session>(*this, lane, std::move(socket))->Start();
  }
  Accept();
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
  std::int64_t now = Ticks(SteadyClock::now());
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
  shutting_down.store(true);
  asio::post(acceptor.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    self->acceptor.close(ignored);
    self->accept_retry.cancel();
    self->signals.cancel(ignored);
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

std::size_t Server::ThreadCount() const { return impl_->threads.load(std::memory_order_acquire); }

Result<void> Server::Start() {
  if (auto listening = impl_->Listen(); !listening) return listening;
  {
    std::lock_guard lock(impl_->mu);
    impl_->started = true;
  }
  for (auto& lane : impl_->lanes) impl_->Spawn(*lane, true);
  impl_->StartMonitor();
  Impl* impl = impl_.get();
  impl->gauges.push_back(metrics::Default().AddGauge(
      "folio_blocking_pool_size", "Threads that run handler chains.", {},
      [impl] { return static_cast<double>(impl->threads.load(std::memory_order_relaxed)); }));
  impl->gauges.push_back(metrics::Default().AddGauge(
      "folio_blocking_pool_busy", "Threads inside a handler chain now.", {}, [impl] {
        std::size_t busy = 0;
        for (const auto& lane : impl->lanes) busy += lane->in_chain.load(std::memory_order_relaxed);
        return static_cast<double>(busy);
      }));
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
    for (Session* session : lane->sessions) session->WakeIfIdle();
  }

  std::unique_lock lock(impl.mu);
  bool finished =
      impl.cv.wait_until(lock, deadline, [&] { return impl.requests_in_progress.load() == 0; });
  impl.stopped = true;
  lock.unlock();
  impl.StopMonitor();
  impl.StopLanes();
  // Threads outside a chain leave at once; one still inside a chain leaves when it returns.
  lock.lock();
  impl.cv.wait(lock, [&] {
    std::size_t busy = 0;
    for (auto& lane : impl.lanes) busy += lane->in_chain.load(std::memory_order_acquire);
    return impl.threads.load(std::memory_order_acquire) <= busy;
  });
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
    for (std::size_t i = 1; i < impl.lanes.size(); ++i) impl.Spawn(*impl.lanes[i], true);
    impl.StartMonitor();
    // The calling thread serves the first lane, until a serving error stops every lane.
    impl.threads.fetch_add(1, std::memory_order_acq_rel);
    impl.lanes[0]->threads.fetch_add(1, std::memory_order_acq_rel);
    impl.PrimaryLoop(*impl.lanes[0]);
    impl.StopMonitor();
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
  return {};
}

}  // namespace folio::frame
