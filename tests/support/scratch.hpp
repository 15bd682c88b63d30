// Scratch state a test owns for its length: an environment variable, a directory, a file that
// takes what a descriptor writes.
#pragma once

#include <optional>
#include <string>

namespace folio::testing {

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string key, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void Set(const std::string& key, const std::optional<std::string>& value);
  std::string key_;
  std::optional<std::string> old_;
};

// A fresh directory under /tmp, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A scratch file whose descriptor can take the statement log; read back with Contents().
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  int fd() const { return fd_; }
  std::string Contents() const;
  void Clear();

 private:
  int fd_;
};

// Redirects one of the process's descriptors (stderr) into a CapturedOutput while alive.
class Redirect {
 public:
  Redirect(int target_fd, const CapturedOutput& into);
  ~Redirect();
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  int target_;
  int saved_;
};

// What the process writes to descriptor `fd` while the object lives, stdio buffers flushed at
// each end so that nothing written before or after lands on the wrong side.
class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  // Everything written so far.
  std::string Text() const;

 private:
  CapturedOutput out_;
  std::optional<Redirect> redirect_;
};

}  // namespace folio::testing
