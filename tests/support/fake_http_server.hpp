// A local HTTP/1.1 server for tests that stands in for an outside service. It listens on
// 127.0.0.1 at a free port (plain, or TLS with a fresh self-signed certificate that no client
// trusts), answers each request from the handler registered for its method and path (404
// "404 page not found" otherwise), records every request it received, and closes the connection
// after each answer.
//
//   FakeHttpServer server;
//   server.Reply("POST", "/token", JsonReply(400, R"({"error":"invalid_grant"})"));
//   ... point the code under test at server.BaseUrl() + "/token" ...
//   server.Requests()[0].Form()  // what was posted
//
// A reply can be delayed or stalled (never answered); stopping the server (its destructor)
// releases every held connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "frame/form_encoding.hpp"

namespace folio::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query, or an absolute address through a proxy
  std::string path;    // the target without its query
  std::string query;   // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, matched without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The form-encoded body, decoded.
  frame::FormFields Form() const;
  // The first value of a form field or query parameter; empty when absent.
  std::string FormValue(std::string_view key) const;
  std::string QueryValue(std::string_view key) const;
};

struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers, e.g. Location
  std::chrono::milliseconds delay{0};                        // wait before answering
  bool stall = false;  // never answer; hold the connection until the server stops
  // No Content-Length: the body ends where the connection is closed.
  bool close_delimited = false;
};

// Shorthands: a reply with that status, content type and body; one that is never sent.
FakeReply MakeReply(int status, std::string content_type, std::string body);
FakeReply JsonReply(int status, std::string body);
FakeReply StalledReply();

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

class FakeHttpServer {
 public:
  enum class Transport { kPlain, kSelfSignedTls };

  explicit FakeHttpServer(Transport transport = Transport::kPlain);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for TLS).
  std::string BaseUrl() const;

  // Answers `method` `path` by calling `handler` (on the connection's thread).
  void Handle(std::string method, std::string path, FakeHandler handler);
  // Answers `method` `path` with `reply` every time.
  void Reply(std::string method, std::string path, FakeReply reply);

  // Every request received so far, in arrival order (stalled ones included).
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  std::size_t RequestCount() const;
  void ClearRequests();

  // Stops accepting, releases held connections and waits for their threads.
  void Stop();

 private:
  struct Tls;

  void AcceptLoop();
  void Serve(int fd);
  FakeReply Dispatch(const RecordedRequest& request);
  // Waits for `d`, or until the server stops; false when it stopped.
  bool WaitFor(std::chrono::milliseconds d);

  Transport transport_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, FakeHandler> handlers_;
  std::vector<RecordedRequest> requests_;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace folio::testing
