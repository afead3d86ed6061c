// The standard process_* series of the running process, read from the kernel when scraped:
//   process_cpu_seconds_total       user and system CPU time (counter)
//   process_resident_memory_bytes   resident set size
//   process_virtual_memory_bytes    size of the address space
//   process_open_fds                open file descriptors
//   process_max_fds                 the soft limit of open file descriptors
//   process_start_time_seconds      when the process started, in Unix seconds
// and a build-information gauge of value 1 whose labels carry the version and revision.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/metrics/metrics.h"

namespace metrics {

// What the kernel says of this process now; a figure it would not give is absent.
struct ProcessStats {
  double cpu_seconds = 0;
  std::optional<double> resident_bytes;
  std::optional<double> virtual_bytes;
  std::optional<double> open_fds;
  std::optional<double> max_fds;
  std::optional<double> start_time_seconds;
};

ProcessStats ReadProcessStats();

// The process_* families, one series each, read afresh on every Collect.
class ProcessCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

// Adds the process_* families to `registry`; fails when one of the names is taken.
errors::Error AddProcessMetrics(Registry& registry);

// Adds gauge `name` = 1 with labels version and revision. Errors as Registry::AddCoreGauge's.
errors::Error AddBuildInfo(Registry& registry, const std::string& name, const std::string& version,
                           const std::string& revision);

}  // namespace metrics
