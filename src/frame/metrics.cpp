/*
 * Counts requests, gauges and process figures and writes them out as Prometheus text. Request
 * threads add to their own shard through RouteStats::Observe with relaxed atomics, and Render adds
 * the shards up. The registry's mutex guards its maps and version, not the numbers, so a counter
 * or route is looked up under the lock once and then updated through its reference without it.
 * Those references stay valid because the objects sit behind unique_ptr and the registry does not
 * erase them. Gauges are different: their callbacks run inside Render, and their handles remove
 * them.
 */
#include "frame/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace folio::metrics {
namespace {

// The order is shared with unmatched_: entry i here belongs to slot i there, and the slot after
// the last is "other". Adding a method means enlarging that array too.
constexpr std::string_view kUsualMethods[] = {"GET",    "HEAD",  "POST",   "PUT",
                                              "DELETE", "PATCH", "OPTIONS"};

// Gives {method="GET",route="/a"} for two pairs and an empty string for none. Pairs keep the order
// given, and the result is the key of a family's counters, so the same labels in another order
// make a second series.
std::string RenderLabels(const Labels& labels) {
  if (labels.empty()) return {};
  std::string out = "{";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i].first;
    out += "=\"";
    out += EscapeLabelValue(labels[i].second);
    out += '"';
  }
  out += '}';
  return out;
}

// Integers as integers, the rest with enough digits to read back.
std::string Number(double v) {
  if (v == static_cast<double>(static_cast<std::int64_t>(v)) && v > -1e15 && v < 1e15) {
    return std::to_string(static_cast<std::int64_t>(v));
  }
  char buf[64];
  // The format is forced to fixed for ordinary magnitudes because the default picks the shorter
  // form: 0.0005 would come out as 5e-04, and the le labels would change with it.
  const bool plain = (v > 1e-6 && v < 1e15) || (v < -1e-6 && v > -1e15);
  auto [end, ec] = plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                         : std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

// The help text goes in unescaped, so it must stay on one line.
void Head(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Takes labels already rendered by RenderLabels, or an empty string for a series without any.
void Sample(std::string& out, std::string_view name, std::string_view labels, double value) {
  out += name;
  out += labels;
  out += ' ';
  out += Number(value);
  out += '\n';
}

// --- the process, from the kernel ---

double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  // statm counts pages, total first and resident second. With 4096-byte pages, 2560 resident pages
  // give 10485760. An unreadable file gives 0.
  if (!(statm >> pages_total >> pages_resident)) return 0;
  return static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double VirtualBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0;
  if (!(statm >> pages_total)) return 0;
  return static_cast<double>(pages_total) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double CpuSeconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto seconds = [](const timeval& t) {
    // The kernel splits the time into seconds and microseconds: 2 and 500000 make 2.5.
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", which are not descriptors.
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

double MaxFds() {
  rlimit limit{};
  // Reports the soft limit; no limit at all is shown as 0, the same as a failed call.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<double>(limit.rlim_cur);
}

// Boot time plus the process's start in clock ticks after boot (field 22 of /proc/self/stat).
double StartTimeSeconds() {
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; the fields after it start at the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping the parenthesis and the blank after it makes field 3 the first one read.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Reads and drops fields 3 to 21, so that the next extraction yields field 22.
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return 0;
  std::ifstream proc_stat("/proc/stat");
  for (std::string key; proc_stat >> key;) {
    if (key == "btime") {
      double boot = 0;
      proc_stat >> boot;
      // Ticks become seconds through the system's tick rate: at 100 a second, 12345 ticks are
      // 123.45 seconds after boot.
      return boot + static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    // Drops the rest of the line, so that the next word read is again the key that starts a line.
    proc_stat.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

// Works in a single pass, so a backslash it adds is not escaped again: a"b becomes a\"b, and one
// backslash becomes two.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {

// Status code -> its index in kCommonStatuses, or -1.
constexpr std::array<std::int8_t, 500> kStatusSlot = [] {
  // Built at compile time and indexed by status - 100: 404 is looked up at 304 and finds slot 13.
  // A common status outside 100..599 would index past the array and fail to compile.
  std::array<std::int8_t, 500> slots{};
  // The mark for "not common" has to be -1, since 0 is the slot of status 200.
  for (auto& slot : slots) slot = -1;
  for (std::size_t i = 0; i < RouteStats::kCommonStatuses.size(); ++i) {
    slots[static_cast<std::size_t>(RouteStats::kCommonStatuses[i] - 100)] =
        static_cast<std::int8_t>(i);
  }
  return slots;
}();

std::atomic<std::size_t> next_shard{0};

}  // namespace

// Threads get shards in turn at their first call and keep them for life. The ninth thread shares
// shard 0 with the first, which is why the shards still need atomic additions.
std::size_t ShardIndex() {
  thread_local const std::size_t index =
      next_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return index;
}

void RouteStats::Observe(int status, std::chrono::nanoseconds duration) {
  Shard& shard = shards_[ShardIndex()];
  // Clamping keeps the index within 0..499: status 0 is counted as 100 and 700 as 599.
  const int index = std::clamp(status, kFirstStatus, kLastStatus) - kFirstStatus;
  const int slot = kStatusSlot[static_cast<std::size_t>(index)];
  if (slot >= 0) {
    shard.by_status[static_cast<std::size_t>(slot)].fetch_add(1, std::memory_order_relaxed);
  } else {
    rare_[static_cast<std::size_t>(index)].fetch_add(1, std::memory_order_relaxed);
  }
  const double seconds = std::chrono::duration<double>(duration).count();
  // Finds the first bound not below the duration, as an inclusive "le" needs: 3 ms goes to index 3
  // (0.005), and 7 s passes every bound and lands at 12, the +Inf bucket. Only that one bucket is
  // raised; Render makes the counts cumulative.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(kBuckets.begin(), kBuckets.end(), seconds) - kBuckets.begin());
  shard.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds 0, because converted to unsigned it would become a huge sum.
  shard.sum_ns.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0)),
                         std::memory_order_relaxed);
}

// Looks where Observe counted: the unsharded table for a rare status, otherwise the sum over the
// shards. Updates made meanwhile may or may not be included.
std::uint64_t RouteStats::Answers(int status) const {
  if (status < kFirstStatus || status > kLastStatus) return 0;
  const auto index = static_cast<std::size_t>(status - kFirstStatus);
  const int slot = kStatusSlot[index];
  if (slot < 0) return rare_[index].load(std::memory_order_relaxed);
  std::uint64_t n = 0;
  for (const Shard& shard : shards_) {
    n += shard.by_status[static_cast<std::size_t>(slot)].load(std::memory_order_relaxed);
  }
  return n;
}

// `i` may be kBuckets.size(), the +Inf bucket, but no more; it is not checked.
std::uint64_t RouteStats::Buckets(std::size_t i) const {
  std::uint64_t n = 0;
  for (const Shard& shard : shards_) n += shard.buckets[i].load(std::memory_order_relaxed);
  return n;
}

// The gauge held so far is removed before the other is taken over. Without the self test,
// assigning a handle to itself would remove its own gauge.
GaugeHandle& GaugeHandle::operator=(GaugeHandle&& other) noexcept {
  if (this != &other) {
    if (registry_ != nullptr) registry_->RemoveGauge(id_);
    registry_ = std::exchange(other.registry_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

GaugeHandle::~GaugeHandle() {
  // A moved-from handle has a null registry, so a gauge is removed once. The registry must outlive
  // its handles.
  if (registry_ != nullptr) registry_->RemoveGauge(id_);
}

// Makes the unmatched entries up front, so that Unmatched can later read fixed pointers without
// the lock.
Registry::Registry() {
  for (std::size_t i = 0; i < std::size(kUsualMethods); ++i) {
    unmatched_[i] = &Route(kUsualMethods[i], "unmatched");
  }
  unmatched_.back() = &Route("other", "unmatched");
}

// The caller holds mu_. The first call for a name settles its help and type; later ones are
// ignored.
Registry::Family& Registry::FamilyOf(std::string_view name, std::string_view help,
                                     std::string_view type) {
  auto it = families_.find(name);
  if (it == families_.end()) {
    it = families_.emplace(std::string(name), Family{std::string(help), std::string(type), {}, {}})
             .first;
  }
  return it->second;
}

Counter& Registry::GetCounter(std::string_view name, std::string_view help, const Labels& labels) {
  std::lock_guard lock(mu_);
  Family& family = FamilyOf(name, help, "counter");
  auto& slot = family.counters[RenderLabels(labels)];
  if (!slot) slot = std::make_unique<Counter>();
  return *slot;
}

// `read` runs in Render with mu_ held, so it must not call registry methods that lock. What it
// captures must live until the handle ends; removal takes the same lock, so no scrape is still
// calling it afterwards.
GaugeHandle Registry::AddGauge(std::string_view name, std::string_view help, Labels labels,
                               std::function<double()> read) {
  std::lock_guard lock(mu_);
  Family& family = FamilyOf(name, help, "gauge");
  const std::uint64_t id = next_gauge_++;
  family.gauges.push_back({id, RenderLabels(labels), std::move(read)});
  return GaugeHandle(this, id);
}

void Registry::RemoveGauge(std::uint64_t id) {
  std::lock_guard lock(mu_);
  // A handle knows only its id, so every family is searched. An emptied family stays in the map.
  for (auto& [name, family] : families_) {
    std::erase_if(family.gauges, [id](const Gauge& g) { return g.id == id; });
  }
}

RouteStats& Registry::Route(std::string_view method, std::string_view pattern) {
  std::lock_guard lock(mu_);
  auto& slot = routes_[{std::string(method), std::string(pattern)}];
  if (!slot) slot = std::make_unique<RouteStats>(std::string(method), std::string(pattern));
  return *slot;
}

RouteStats& Registry::Unmatched(std::string_view method) {
  for (std::size_t i = 0; i < std::size(kUsualMethods); ++i) {
    if (kUsualMethods[i] == method) return *unmatched_[i];
  }
  return *unmatched_.back();
}

void Registry::SetVersion(std::string version) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
}

std::string Registry::Render() const {
  std::string out;
  out.reserve(16 * 1024);
  // Held to the end, so registering routes, counters or gauges waits for a running scrape, while
  // request updates go on.
  std::lock_guard lock(mu_);

  Head(out, "folio_http_requests_total", "Requests answered, by route pattern, method and status.",
       "counter");
  for (const auto& [key, stats] : routes_) {
    for (int status = RouteStats::kFirstStatus; status <= RouteStats::kLastStatus; ++status) {
      const std::uint64_t n = stats->Answers(status);
      if (n == 0) continue;
      const std::string labels = RenderLabels({{"method", stats->method_},
                                               {"route", stats->route_},
                                               {"status", std::to_string(status)}});
      Sample(out, "folio_http_requests_total", labels, static_cast<double>(n));
    }
  }

  Head(out, "folio_http_request_duration_seconds",
       "Time from a whole request to its serialised answer, by route pattern and method.",
       "histogram");
  for (const auto& [key, stats] : routes_) {
    // Routes never asked for would only lengthen every scrape.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < RouteStats::kBuckets.size() + 1; ++i) total += stats->Buckets(i);
    if (total == 0) continue;
    const Labels base = {{"method", stats->method_}, {"route", stats->route_}};
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < RouteStats::kBuckets.size() + 1; ++i) {
      // Turns separate counts into running totals: 2 and 3 in the first two buckets are written as
      // 2 and 5.
      cumulative += stats->Buckets(i);
      Labels with_le = base;
      with_le.emplace_back("le", i < RouteStats::kBuckets.size() ? Number(RouteStats::kBuckets[i])
                                                                 : std::string("+Inf"));
      Sample(out, "folio_http_request_duration_seconds_bucket", RenderLabels(with_le),
             static_cast<double>(cumulative));
    }
    const std::string labels = RenderLabels(base);
    std::uint64_t sum_ns = 0;
    for (const auto& shard : stats->shards_) sum_ns += shard.sum_ns.load(std::memory_order_relaxed);
    Sample(out, "folio_http_request_duration_seconds_sum", labels,
           static_cast<double>(sum_ns) / 1e9);
    // Uses the total just written for +Inf rather than counting again, so the two agree even while
    // requests are being observed.
    Sample(out, "folio_http_request_duration_seconds_count", labels,
           static_cast<double>(cumulative));
  }

  Head(out, "folio_http_requests_in_flight", "Requests being answered now.", "gauge");
  std::int64_t in_flight = 0;
  // A request may begin on one thread and end on another, leaving one shard negative; only the sum
  // has a meaning.
  for (const auto& shard : in_flight_) in_flight += shard.value.load(std::memory_order_relaxed);
  Sample(out, "folio_http_requests_in_flight", "", static_cast<double>(in_flight));

  for (const auto& [name, family] : families_) {
    // Without this, a family whose gauges have all gone would leave a heading with no samples.
    if (family.counters.empty() && family.gauges.empty()) continue;
    Head(out, name, family.help, family.type);
    for (const auto& [labels, counter] : family.counters) {
      Sample(out, name, labels, static_cast<double>(counter->Value()));
    }
    std::map<std::string, double> sums;
    // A series may appear only once, so gauges with equal labels are merged: readings of 3 and 4
    // give one sample of 7.
    for (const Gauge& g : family.gauges) sums[g.labels] += g.read();
    for (const auto& [labels, value] : sums) Sample(out, name, labels, value);
  }

  Head(out, "folio_build_info", "The running build; the value is always 1.", "gauge");
  Sample(out, "folio_build_info", RenderLabels({{"version", version_}}), 1);
  Head(out, "process_cpu_seconds_total", "User and system CPU time spent, in seconds.", "counter");
  Sample(out, "process_cpu_seconds_total", "", CpuSeconds());
  Head(out, "process_resident_memory_bytes", "Resident memory size in bytes.", "gauge");
  Sample(out, "process_resident_memory_bytes", "", ResidentBytes());
  Head(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge");
  Sample(out, "process_virtual_memory_bytes", "", VirtualBytes());
  Head(out, "process_open_fds", "Open file descriptors.", "gauge");
  Sample(out, "process_open_fds", "", OpenFds());
  Head(out, "process_max_fds", "Limit of open file descriptors.", "gauge");
  Sample(out, "process_max_fds", "", MaxFds());
  Head(out, "process_start_time_seconds", "Start of the process since the Unix epoch, in seconds.",
       "gauge");
  Sample(out, "process_start_time_seconds", "", StartTimeSeconds());
  return out;
}

Registry& Default() {
  static Registry* registry = new Registry();  // never destroyed: threads may outlive main
  return *registry;
}

}  // namespace folio::metrics
