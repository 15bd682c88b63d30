/*
 * Each object changes some process or file-system state in its constructor and undoes it in its
 * destructor, so scopes should nest. Output capture is layered: a scratch file receives the bytes,
 * a redirect points a descriptor at it, and the outermost class adds stdio flushing.
 */
#include "support/scratch.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace folio::testing {

ScopedEnv::ScopedEnv(std::string key, std::optional<std::string> value) : key_(std::move(key)) {
  // Copied at once, because changing the variable can invalidate the pointer from getenv.
  if (const char* old = std::getenv(key_.c_str())) old_ = old;
  Set(key_, value);
}

ScopedEnv::~ScopedEnv() { Set(key_, old_); }

void ScopedEnv::Set(const std::string& key, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(key.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(key.c_str());
  }
}

TempDir::TempDir() {
  std::string pattern = "/tmp/folio-test-XXXXXX";
  // mkdtemp fills in the X's in place. On failure path_ stays empty and the destructor removes
  // nothing.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

CapturedOutput::CapturedOutput() {
  char name[] = "/tmp/folio-capture-XXXXXX";
  // The name is unlinked right away; the open descriptor keeps the file alive until it is closed.
  fd_ = ::mkstemp(name);
  ::unlink(name);
}

CapturedOutput::~CapturedOutput() { ::close(fd_); }

std::string CapturedOutput::Contents() const {
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    // pread leaves the file offset alone, which a redirected descriptor shares for its writes.
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

void CapturedOutput::Clear() {
  (void)::ftruncate(fd_, 0);
  ::lseek(fd_, 0, SEEK_SET);
}

Redirect::Redirect(int target_fd, const CapturedOutput& into)
    : target_(target_fd), saved_(::dup(target_fd)) {
  ::dup2(into.fd(), target_fd);
}

Redirect::~Redirect() {
  ::dup2(saved_, target_);
  ::close(saved_);
}

FdCapture::FdCapture(int fd) {
  // Text buffered earlier must reach the old destination first.
  std::fflush(nullptr);
  redirect_.emplace(fd, out_);
}

FdCapture::~FdCapture() {
  std::fflush(nullptr);
  redirect_.reset();
}

std::string FdCapture::Text() const {
  std::fflush(nullptr);
  return out_.Contents();
}

}  // namespace folio::testing
