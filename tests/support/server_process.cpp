/*
 * Starts a server with fork and execve, its output redirected to files in a temporary directory,
 * and answers later questions by rereading those files and polling waitpid. Start must succeed
 * first: it sets the paths and the pid that the other methods rely on. The kernel hands out an
 * exit status once, so Wait keeps it in exit_, and Signal and the destructor look there before
 * they use the pid. The polling loops test their condition before the deadline, so a zero timeout
 * still makes one full check.
 */
#include "support/server_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/exchange_log.hpp"

namespace folio::testing {
namespace {

constexpr const char* kInherited[] = {"PATH",         "HOME",         "TZ",
                                      "LANG",         "ASAN_OPTIONS", "UBSAN_OPTIONS",
                                      "LSAN_OPTIONS", "TSAN_OPTIONS", "LLVM_SYMBOLIZER_PATH"};
constexpr auto kPoll = std::chrono::milliseconds(10);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The port at the end of the first "listening on" log line, once it is complete.
std::optional<std::uint16_t> ListeningPort(const std::string& log) {
  static constexpr std::string_view kMarker = "HTTP server listening on ";
  std::size_t at = log.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  // Without the line break the number may be half written: "80" could be the start of "8080". The
  // caller gets nullopt and polls again.
  std::size_t end = log.find('\n', at);
  if (end == std::string::npos) return std::nullopt;
  std::string line = log.substr(at + kMarker.size(), end - at - kMarker.size());
  std::size_t colon = line.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  // strtoul returns 0 when no digits follow the colon, so the zero test also rejects text that is
  // not a number.
  unsigned long port = std::strtoul(line.c_str() + colon + 1, nullptr, 10);
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Reads the whole file again on each round, so text written before the call counts, and so does
// text that arrived in several writes.
bool WaitForText(const std::string& path, std::string_view text,
                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

// Serves as both the user id and the group id when root is dropped.
constexpr uid_t kNobody = 65534;

}  // namespace

Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(ServerProcessOptions options) {
  std::unique_ptr<ServerProcess> process(new ServerProcess());
  char base_template[] = "/tmp/folio-server-test.XXXXXX";
  if (::mkdtemp(base_template) == nullptr) {
    return folio::Error(std::string("mkdtemp: ") + std::strerror(errno));
  }
  // From here on an early return destroys `process`, whose destructor removes the directory. pid_
  // is still -1 then, so nothing is killed.
  process->base_dir_ = base_template;
  process->folio_server_ = std::filesystem::path(options.binary).filename() == "folio-server";
  process->work_dir_ = process->base_dir_ + "/work";
  process->stdout_path_ = process->base_dir_ + "/stdout";
  process->stderr_path_ = process->base_dir_ + "/stderr";
  std::error_code ec;
  std::filesystem::create_directory(process->work_dir_, ec);
  if (ec) return folio::Error("create " + process->work_dir_ + ": " + ec.message());
  if (options.dotenv) {
    std::ofstream(process->work_dir_ + "/.env", std::ios::binary) << *options.dotenv;
  }
  // mkdtemp creates the directory with mode 0700, so without the chmod an unprivileged child could
  // not pass through it to its working directory. The capture files stay with root; the child
  // writes to them through descriptors opened before the fork.
  const bool drop_root = options.unprivileged && ::geteuid() == 0;
  if (drop_root && (::chmod(process->base_dir_.c_str(), 0755) != 0 ||
                    ::chown(process->work_dir_.c_str(), kNobody, kNobody) != 0)) {
    return folio::Error(std::string("hand the working directory to nobody: ") +
                        std::strerror(errno));
  }

  std::vector<std::string> env_strings;
  for (const char* name : kInherited) {
    if (const char* value = std::getenv(name))
      env_strings.push_back(std::string(name) + "=" + value);
  }
  bool has_port = false;
  for (const auto& [name, value] : options.env) {
    // Naming PORT is enough to suppress the default, even with an empty value.
    has_port = has_port || name == "PORT";
    env_strings.push_back(name + "=" + value);
  }
  if (options.free_port && !has_port) env_strings.push_back("PORT=0");
  // These pointers refer to the buffers of env_strings, which must not change between here and
  // execve.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = options.binary;
  char* argv[] = {binary.data(), nullptr};

  // Prepared before fork: the child may only make async-signal-safe calls.
  int out_fd =
      ::open(process->stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The close-on-exec flag does not carry over to copies made by dup2, so the server keeps
  // descriptors 1 and 2 while the originals close at execve.
  int err_fd =
      ::open(process->stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0 || err_fd < 0) return folio::Error("cannot create the capture files");
  const char* work_dir = process->work_dir_.c_str();
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return folio::Error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal requested above covers a parent that dies after the request. One that died
    // earlier shows up as a changed parent id, and the child gives up.
    if (::getppid() != parent) ::_exit(127);
    // A blocked signal stays blocked across execve. Without this reset, a SIGTERM blocked in the
    // test process would not be delivered to the server either.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction action {};
    // An ignored signal stays ignored across execve, whereas a handler is reset to the default;
    // that is how SIG_IGN reaches the server.
    action.sa_handler = options.ignore_sighup ? SIG_IGN : SIG_DFL;
    ::sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &action, nullptr);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    // The order matters: setgroups and setgid need root's privileges, which setuid gives up. Setup
    // failures end with their own codes: 125 here, 126 for chdir and 127 for execve, which Wait
    // later reports as the exit code.
    if (drop_root &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(125);
    }
    if (::chdir(work_dir) != 0) ::_exit(126);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  process->pid_ = pid;
  return process;
}

ServerProcess::~ServerProcess() {
  if (marked_port_ != 0) UnmarkFolioServerPort(marked_port_);
  // Once the child has been reaped its pid may belong to another process, so a stored exit status
  // rules out the kill. SIGKILL cannot be caught or ignored, so the blocking waitpid that follows
  // gets its result.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!base_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(base_dir_, ec);
  }
}

Result<std::uint16_t> ServerProcess::WaitListening(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The log is read before the exit check, so a server that printed its port and then ended
    // still yields the port.
    if (auto port = ListeningPort(Stderr())) {
      // Repeated calls mark the port once; the destructor takes the mark back.
      if (folio_server_ && marked_port_ == 0) {
        marked_port_ = *port;
        MarkFolioServerPort(*port);
      }
      return *port;
    }
    // A zero timeout makes this a single check without sleeping. If the child has ended, its
    // status stays in exit_ for a later Wait.
    if (Wait(std::chrono::milliseconds(0))) {
      return folio::Error("the server ended before listening; stderr: " + Stderr());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return folio::Error("the server did not listen in time; stderr: " + Stderr());
    }
    std::this_thread::sleep_for(kPoll);
  }
}

bool ServerProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitForText(stderr_path_, text, timeout);
}

bool ServerProcess::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitForText(stdout_path_, text, timeout);
}

void ServerProcess::Signal(int signal_number) const {
  if (pid_ > 0 && !exit_) ::kill(pid_, signal_number);
}

std::optional<ExitStatus> ServerProcess::Wait(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs.
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      ExitStatus result;
      // A child that calls exit(3) gives exited true, code 3, signal 0; one killed by SIGKILL
      // gives exited false, code 0, signal 9.
      result.exited = WIFEXITED(status);
      result.code = result.exited ? WEXITSTATUS(status) : 0;
      result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      exit_ = result;
      return exit_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

std::string ServerProcess::Stdout() const { return ReadFile(stdout_path_); }
std::string ServerProcess::Stderr() const { return ReadFile(stderr_path_); }

}  // namespace folio::testing
