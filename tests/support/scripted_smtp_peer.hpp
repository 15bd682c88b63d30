// A fake SMTP server that follows a fixed script per connection and records every line it
// receives, for conversations that a real server cannot be made to hold (odd AUTH lists, a
// refused EHLO, a dropped connection, a server that stalls). Listens on a free port.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace folio::test_support {

struct PeerStep {
  enum class Read { kNothing, kLine, kData };
  enum class Then { kGoOn, kClose, kStall };
  Read read = Read::kLine;
  std::string reply;  // lines separated by "\n"; sent with CR LF endings, nothing when empty
  Then then = Then::kGoOn;
};

// The greeting: nothing read, `reply` sent.
PeerStep Greet(std::string reply);
// One command line read, `reply` sent.
PeerStep Answer(std::string reply);
// Message lines read up to the lone ".", `reply` sent.
PeerStep AnswerData(std::string reply);
// One command line read, then the connection closed without a reply.
PeerStep CloseOnRead();
// One command line read, then silence until the peer is destroyed.
PeerStep StallOnRead();

using PeerScript = std::vector<PeerStep>;

class ScriptedSmtpPeer {
 public:
  // The i-th accepted connection follows scripts[i]; later connections are closed at once.
  explicit ScriptedSmtpPeer(std::vector<PeerScript> scripts,
                            const std::string& bind_address = "127.0.0.1");
  ~ScriptedSmtpPeer();
  ScriptedSmtpPeer(const ScriptedSmtpPeer&) = delete;
  ScriptedSmtpPeer& operator=(const ScriptedSmtpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  bool listening() const { return listen_fd_ >= 0; }

  // Stops the peer and returns, per accepted connection, the lines it received (CR LF removed).
  std::vector<std::vector<std::string>> Transcripts();

 private:
  void Serve();
  void ServeConnection(int fd, const PeerScript& script, std::vector<std::string>& transcript);
  // Waits until `fd` is readable (or closed); false when the peer is stopping and `fd` has
  // nothing more to give.
  bool WaitReadable(int fd);

  std::vector<PeerScript> scripts_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::vector<std::string>> transcripts_;
  std::thread thread_;
};

}  // namespace folio::test_support
