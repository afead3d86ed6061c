/*
 * Reads the process's CPU time, memory, descriptors and start time from the system and offers them
 * as metric families, along with a gauge for build information. ProcessCollector takes a fresh
 * reading on every collection and keeps nothing in between. A gauge whose source cannot be read is
 * left out of that collection instead of being reported as zero.
 */
#include "pkg/metrics/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <prometheus/gauge.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "pkg/procfs/stat.h"

namespace metrics {

namespace {

// The whole of a small /proc file, or "" when it cannot be read.
std::string ReadSmallFile(const char* path) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  // Files in /proc commonly report a size of 0, so the text is read in chunks until the end
  // instead of being sized first. /proc/stat can exceed one chunk on a machine with many CPUs.
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Parses the number at the start of `s` and ignores what follows it, so a trailing newline does no
// harm. Leading blanks are not skipped: text that does not start with a number gives nullopt.
std::optional<double> Number(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return v;
}

// The boot time from /proc/stat's "btime" line, in Unix seconds.
std::optional<double> BootTime() {
  const std::string text = ReadSmallFile("/proc/stat");
  std::string_view s = text;
  // The leading newline ties the match to the start of a line. The 7 characters skipped below are
  // that newline, the word and the blank.
  const std::size_t at = s.find("\nbtime ");
  if (at == std::string_view::npos) return std::nullopt;
  s.remove_prefix(at + 7);
  return Number(s.substr(0, s.find('\n')));
}

// Counts the entries of the descriptor directory, skipping "." and "..". With descriptors 0, 1 and
// 2 open, the listing shows four, because opendir holds one itself, and the result is 3.
std::optional<double> OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

// Builds a family with a single unlabelled sample. The value must go into the member that matches
// the type, since that is the one the serializer reads.
prometheus::MetricFamily One(std::string name, std::string help, prometheus::MetricType type,
                             double value) {
  prometheus::MetricFamily f{std::move(name), std::move(help), type, {}};
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
  return f;
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats s;
  timespec cpu{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0) {
    s.cpu_seconds = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
  }
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // The first two fields are the total and the resident size, in pages. With 4096-byte pages,
  // "2560 512 ..." gives 10,485,760 virtual and 2,097,152 resident bytes.
  const std::string statm = ReadSmallFile("/proc/self/statm");
  std::string_view sm = statm;
  if (auto size = Number(sm.substr(0, sm.find(' ')))) {
    s.virtual_bytes = *size * page;
    const std::size_t sp = sm.find(' ');
    if (sp != std::string_view::npos) {
      sm.remove_prefix(sp + 1);
      if (auto rss = Number(sm.substr(0, sm.find(' ')))) s.resident_bytes = *rss * page;
    }
  }
  s.open_fds = OpenFds();
  rlimit limit{};
  // An unlimited setting has no meaningful number, so max_fds stays unset.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    s.max_fds = static_cast<double>(limit.rlim_cur);
  }
  const std::string stat = procfs::ReadSelfStat();
  // Field 22 is the start time in clock ticks since boot. At 100 ticks per second, 12,345 ticks
  // after a boot at 1,700,000,000 give 1,700,000,123.45.
  const std::optional<std::string_view> start_field = procfs::StatField(stat, 22);
  const auto start_ticks = start_field ? Number(*start_field) : std::nullopt;
  const auto boot = BootTime();
  if (start_ticks && boot) {
    s.start_time_seconds = *boot + *start_ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return s;
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  const ProcessStats s = ReadProcessStats();
  std::vector<prometheus::MetricFamily> out;
  out.push_back(One("process_cpu_seconds_total",
                    "CPU time the process has used, user and system, in seconds.",
                    MetricType::Counter, s.cpu_seconds));
  // Adds a family only when its value was read, so the number of families can vary between
  // collections.
  auto gauge = [&](const char* name, const char* help, const std::optional<double>& v) {
    if (v) out.push_back(One(name, help, MetricType::Gauge, *v));
  };
  gauge("process_resident_memory_bytes", "Memory of the process resident in RAM, in bytes.",
        s.resident_bytes);
  gauge("process_virtual_memory_bytes", "Size of the process's address space, in bytes.",
        s.virtual_bytes);
  gauge("process_open_fds", "File descriptors the process has open.", s.open_fds);
  gauge("process_max_fds", "Soft limit of file descriptors the process may open.", s.max_fds);
  gauge("process_start_time_seconds", "When the process started, in seconds since the Unix epoch.",
        s.start_time_seconds);
  return out;
}

// The names listed here must match those Collect produces, because they are what the registry
// reserves against other families.
errors::Error AddProcessMetrics(Registry& registry) {
  return registry.AddCollectable(
      std::make_shared<ProcessCollector>(),
      {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
       "process_open_fds", "process_max_fds", "process_start_time_seconds"});
}

// The information is in the labels, and the constant 1 only makes the series exist. A second call
// with the same name on one registry returns an error, since the name is then taken.
errors::Error AddBuildInfo(Registry& registry, const std::string& name, const std::string& version,
                           const std::string& revision) {
  auto family =
      registry.AddCoreGauge(name, "Version and revision the service was built from; always 1.");
  if (!family) return family.error();
  auto gauge = CoreChild(**family, {{"version", version}, {"revision", revision}});
  if (!gauge) return gauge.error();
  (*gauge)->Set(1);
  return {};
}

}  // namespace metrics
