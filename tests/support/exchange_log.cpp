#include "support/exchange_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace folio::testing {
namespace {

std::mutex mu;
std::multiset<std::uint16_t> folio_ports;

bool IsFolioServerPort(std::uint16_t port) {
  std::lock_guard lock(mu);
  return folio_ports.contains(port);
}

// Each line leaves in one write to a file opened for appending, so lines of several threads and
// processes never mix.
void AppendLine(const std::string& line) {
  const char* dir = std::getenv("FOLIO_EXCHANGE_LOG");
  if (dir == nullptr || *dir == '\0') return;
  const std::string path = std::string(dir) + "/exchanges-" + std::to_string(::getpid()) + ".jsonl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

}  // namespace

void MarkFolioServerPort(std::uint16_t port) {
  std::lock_guard lock(mu);
  folio_ports.insert(port);
}

void UnmarkFolioServerPort(std::uint16_t port) {
  std::lock_guard lock(mu);
  if (auto it = folio_ports.find(port); it != folio_ports.end()) folio_ports.erase(it);
}

void RecordExchange(std::uint16_t port, const HttpRequest& request, const HttpResponse& response) {
  if (std::getenv("FOLIO_EXCHANGE_LOG") == nullptr || !IsFolioServerPort(port)) return;
  boost::json::array cookies;
  for (const std::string& field : response.Headers("Set-Cookie")) {
    cookies.emplace_back(field.substr(0, field.find('=')));
  }
  const std::string path = request.target.substr(0, request.target.find('?'));
  boost::json::object line = {{"method", request.method},
                              {"path", path},
                              {"status", response.status},
                              {"content_type", response.Header("Content-Type").value_or("")},
                              {"set_cookie", std::move(cookies)},
                              {"body", response.body}};
  // A body that is not UTF-8 cannot travel in JSON; its absence is then what is checked.
  std::string text;
  try {
    text = boost::json::serialize(line);
  } catch (const std::exception&) {
    line["body"] = nullptr;
    text = boost::json::serialize(line);
  }
  AppendLine(text + "\n");
}

}  // namespace folio::testing
