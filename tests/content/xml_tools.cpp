/*
 * Hands a document to an external checker and turns its exit status and output into a result. In
 * both public functions WriteScratch puts the document into a TempDir that stays in scope while
 * Run executes the command and reads its output. XmllintErrors treats any output as a complaint,
 * even at status 0, while FeedReaderView needs status 0 and output that parses as JSON.
 */
#include "xml_tools.hpp"

#include <sys/wait.h>

#include <array>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <fstream>

#include "support/scratch.hpp"

namespace folio::content_test {
namespace {

struct Ran {
  // Stays -1 when the pipe cannot be opened, and is -1 again when the command did not exit
  // normally.
  int status = -1;
  std::string out;
};

// Runs a shell command (built only from fixed text and a scratch path) and collects stdout.
Ran Run(const std::string& command) {
  Ran ran;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return ran;
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    ran.out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string WriteScratch(const testing::TempDir& dir, const std::string& document) {
  const std::string path = dir.path() + "/document.xml";
  // The temporary stream closes at the end of this statement, so the file is flushed before a
  // command reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << document;
  return path;
}

}  // namespace

std::string XmllintErrors(const std::string& document) {
  testing::TempDir dir;
  const std::string path = WriteScratch(dir, document);
  // popen captures only stdout, so stderr is joined to it to collect the complaints.
  Ran ran = Run("xmllint --noout '" + path + "' 2>&1");
  if (ran.status == 0 && ran.out.empty()) return "";
  return ran.out.empty() ? "xmllint failed with status " + std::to_string(ran.status) : ran.out;
}

Result<boost::json::value> FeedReaderView(const std::string& document) {
  testing::TempDir dir;
  const std::string path = WriteScratch(dir, document);
  Ran ran = Run(std::string("/usr/bin/python3 '") + FOLIO_FEED_CHECK + "' '" + path + "'");
  if (ran.status != 0) return Error("feed_check.py failed: " + ran.out);
  boost::system::error_code ec;
  auto value = boost::json::parse(ran.out, ec);
  if (ec) return Error("feed_check.py wrote no JSON: " + ran.out);
  return value;
}

}  // namespace folio::content_test
