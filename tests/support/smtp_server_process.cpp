/*
 * Spawns a Python mail server, learns its port from the first line it prints, and later reads the
 * messages it saved straight from the mail directory. The write end of the child's standard input
 * is kept open for the life of the object, and closing it is the request to stop. Received does
 * not talk to the child; it relies on the numbered files alone.
 */
#include "support/smtp_server_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

extern char** environ;

namespace folio::test_support {
namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

Result<std::unique_ptr<SmtpServerProcess>> SmtpServerProcess::Start(
    const SmtpServerOptions& options) {
  std::vector<std::string> args = {"/usr/bin/python3", FOLIO_SMTP_SERVER_SCRIPT,
                                   "--mode",           options.mode,
                                   "--maildir",        options.maildir};
  if (!options.cert_file.empty()) {
    args.insert(args.end(), {"--cert", options.cert_file, "--key", options.key_file});
  }
  if (!options.auth.empty()) args.insert(args.end(), {"--auth", options.auth});
  if (options.smtputf8) args.push_back("--smtputf8");
  args.insert(args.end(), {"--bind", options.bind});
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, so the list must be complete before this loop.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the raw pipe ends out of the child. If it inherited the write end of its
  // own standard input, it would not see end of file when the parent closes its copy.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return Error("pipe failed");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return Error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. With out_pipe[1] still open here, the read below would not
  // see end of file if the child died early.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return Error("cannot start /usr/bin/python3");
  }

  // The first line is "PORT <n>"; give the interpreter a few seconds to get there.
  std::string line;
  pollfd pfd{out_pipe[0], POLLIN, 0};
  // One read may return part of the line, so the loop collects until the line break. The ten
  // seconds apply to each poll, not to the whole wait.
  while (line.find('\n') == std::string::npos && poll(&pfd, 1, 10'000) == 1) {
    char buf[256];
    const ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out_pipe[0]);
  unsigned port = 0;
  // A timeout, a read error and an early exit all end up here with a missing or incomplete line.
  if (std::sscanf(line.c_str(), "PORT %u", &port) != 1 || port == 0 || port > 65535) {
    close(in_pipe[1]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return Error("smtp_server.py did not start: " + line);
  }
  return std::unique_ptr<SmtpServerProcess>(
      new SmtpServerProcess(pid, in_pipe[1], static_cast<std::uint16_t>(port), options.maildir));
}

SmtpServerProcess::~SmtpServerProcess() {
  close(stdin_fd_);
  // Closing standard input ends the server; a stuck one is killed after a short grace.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    usleep(20'000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::vector<ReceivedMail> SmtpServerProcess::Received() const {
  std::vector<ReceivedMail> mails;
  for (int i = 1;; ++i) {
    const std::string base = maildir_ + "/" + std::to_string(i);
    // Files count up from 1, and the first number without a .json file ends the scan. An empty
    // directory gives an empty list.
    if (access((base + ".json").c_str(), F_OK) != 0) break;
    mails.push_back({ReadWhole(base + ".eml"), ReadWhole(base + ".json")});
  }
  return mails;
}

}  // namespace folio::test_support
