// Runs a server binary (folio-server, or a test server built from the frame) as a child process
// for black-box tests: a chosen environment, a fresh temporary working directory, stdout and
// stderr captured to files, a free port, and its exit status.
//
//   auto server = ServerProcess::Start({.binary = kServerBinary, .env = {{"MODE", "dev"}}});
//   auto port = (*server)->WaitListening();
//   ... Fetch(*port, ...) ...
//   (*server)->Signal(SIGTERM);
//   EXPECT_EQ((*server)->Wait()->code, 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/result.hpp"

namespace folio::testing {

struct ServerProcessOptions {
  std::string binary = {};
  // The child's whole environment is these variables plus PATH, HOME, TZ, LANG and the
  // sanitizer options of this process. PORT=0 (a free port, read back from the log) is added
  // unless `env` names PORT or `free_port` is false.
  std::vector<std::pair<std::string, std::string>> env = {};
  bool free_port = true;
  // Written to .env in the working directory when set.
  std::optional<std::string> dotenv = {};
  // Start the child with SIGHUP ignored, as nohup does.
  bool ignore_sighup = false;
  // When this process is root, run the child as nobody, so that file modes bind it; its
  // working directory then belongs to nobody.
  bool unprivileged = false;
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); else killed by `signal`
  int code = 0;
  int signal = 0;
};

class ServerProcess {
 public:
  static Result<std::unique_ptr<ServerProcess>> Start(ServerProcessOptions options);
  // Kills the child if it still runs and removes the temporary directory.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits for the log line "HTTP server listening on …:<port>" and returns the port. Fails when
  // the child exits first or the time runs out; the error holds what it wrote to stderr.
  Result<std::uint16_t> WaitListening(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // True once `text` appears in what the child wrote to stderr (stdout) within `timeout`.
  bool WaitForStderr(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForStdout(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  void Signal(int signal_number) const;
  // The exit status once the child has ended within `timeout`; nullopt while it still runs.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::string Stdout() const;
  std::string Stderr() const;
  const std::string& WorkingDir() const { return work_dir_; }
  pid_t Pid() const { return pid_; }

 private:
  ServerProcess() = default;

  pid_t pid_ = -1;
  bool folio_server_ = false;  // the binary is folio-server: its answers are recorded
  std::uint16_t marked_port_ = 0;
  std::optional<ExitStatus> exit_;
  std::string base_dir_;
  std::string work_dir_;
  std::string stdout_path_;
  std::string stderr_path_;
};

}  // namespace folio::testing
