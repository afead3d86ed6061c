// Result cells scanned into the caller's typed targets (see Target for what converts).
#pragma once

#include <cstddef>
#include <span>

#include "pkg/clickhouse/block.h"
#include "pkg/clickhouse/client_types.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/instant.h"

namespace clickhouse {

// Scans row `row` of `block`, column n into targets[n], the instants of column n in
// zones[n]. The caller has checked that there is one target and one zone a column. Fails
// on the first cell that does not convert into its target, naming the column, the cell's
// kind and the target's.
errors::Error ScanRow(const Block& block, std::size_t row, std::span<const timeutil::Zone> zones,
                      std::span<const Target> targets);

}  // namespace clickhouse
