/*
 * Plays the server side of SMTP from fixed scripts, on a background thread that takes one
 * connection at a time. Each connection uses the script at its own index, and the lines the client
 * sends are collected into a transcript. A pipe wakes the thread out of its blocking polls, and
 * asking for the transcripts is also what stops the peer, so it belongs after the client's work is
 * done.
 */
#include "support/scripted_smtp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace folio::test_support {

// The greeting reads nothing first, because in SMTP the server speaks before the client.
PeerStep Greet(std::string reply) {
  return {PeerStep::Read::kNothing, std::move(reply), PeerStep::Then::kGoOn};
}
PeerStep Answer(std::string reply) {
  return {PeerStep::Read::kLine, std::move(reply), PeerStep::Then::kGoOn};
}
PeerStep AnswerData(std::string reply) {
  return {PeerStep::Read::kData, std::move(reply), PeerStep::Then::kGoOn};
}
PeerStep CloseOnRead() { return {PeerStep::Read::kLine, {}, PeerStep::Then::kClose}; }
PeerStep StallOnRead() { return {PeerStep::Read::kLine, {}, PeerStep::Then::kStall}; }

ScriptedSmtpPeer::ScriptedSmtpPeer(std::vector<PeerScript> scripts, const std::string& bind_address)
    : scripts_(std::move(scripts)) {
  // Any failed setup step returns without starting the thread, and Transcripts then has nothing to
  // join and returns an empty list.
  if (pipe(stop_pipe_) != 0) return;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (inet_pton(AF_INET, bind_address.c_str(), &addr.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedSmtpPeer::~ScriptedSmtpPeer() {
  // Called for its side effect: the thread must be joined before the descriptors it polls are
  // closed.
  Transcripts();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : stop_pipe_) {
    if (fd >= 0) close(fd);
  }
}

std::vector<std::vector<std::string>> ScriptedSmtpPeer::Transcripts() {
  if (thread_.joinable()) {
    // The byte is never read back, so the pipe stays readable and every later poll returns at
    // once. The thread still takes input that has already arrived, then ends.
    const char byte = 0;
    (void)!write(stop_pipe_[1], &byte, 1);
    thread_.join();
  }
  std::lock_guard lock(mu_);
  return transcripts_;
}

bool ScriptedSmtpPeer::WaitReadable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  // An interrupted poll is simply repeated; -1 means no time limit, so only input or the stop pipe
  // ends the wait.
  while (poll(fds, 2, -1) < 0) {
  }
  // What the client has already sent (or its close) is taken before a stop.
  return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void ScriptedSmtpPeer::Serve() {
  for (std::size_t i = 0;; ++i) {
    if (!WaitReadable(listen_fd_)) return;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::vector<std::string> transcript;
    // A connection beyond the last script is closed straight away and leaves an empty transcript.
    if (i < scripts_.size()) ServeConnection(fd, scripts_[i], transcript);
    close(fd);
    std::lock_guard lock(mu_);
    transcripts_.push_back(std::move(transcript));
  }
}

void ScriptedSmtpPeer::ServeConnection(int fd, const PeerScript& script,
                                       std::vector<std::string>& transcript) {
  // Lives across steps, so commands that arrive together are handed out one line per step.
  std::string buffer;
  // One line from the client; false when it closed or the peer is stopping.
  auto read_line = [&](std::string& line) {
    while (true) {
      const std::size_t nl = buffer.find("\r\n");
      if (nl != std::string::npos) {
        line = buffer.substr(0, nl);
        buffer.erase(0, nl + 2);
        transcript.push_back(line);
        return true;
      }
      if (!WaitReadable(fd)) return false;
      char chunk[4096];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  };
  for (const PeerStep& step : script) {
    std::string line;
    // Any line satisfies the step; its content is recorded, not checked.
    if (step.read == PeerStep::Read::kLine && !read_line(line)) return;
    if (step.read == PeerStep::Read::kData) {
      // Message lines are recorded one by one, up to and including the lone "." that ends the
      // data.
      do {
        if (!read_line(line)) return;
      } while (line != ".");
    }
    // Closing and stalling are decided before the reply is looked at, so a reply in such a step is
    // not sent.
    if (step.then == PeerStep::Then::kClose) return;
    if (step.then == PeerStep::Then::kStall) {
      // Hold the connection open and say nothing until the test ends.
      while (WaitReadable(fd)) {
        // Bytes received during a stall are dropped and do not appear in the transcript.
        char chunk[4096];
        if (read(fd, chunk, sizeof chunk) <= 0) return;
      }
      return;
    }
    if (step.reply.empty()) continue;
    std::string out;
    // Scripts separate reply lines with a bare newline: "250-a\n250 b" goes out as "250-a\r\n250
    // b\r\n".
    for (char c : step.reply) {
      if (c == '\n') out += '\r';
      out += c;
    }
    out += "\r\n";
    if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return;
  }
}

}  // namespace folio::test_support
