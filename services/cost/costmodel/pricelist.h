// The price list an operator can set: a JSON file named by COST_PRICE_LIST with the hourly
// rates of both hosting models and, optionally, a name for each.
//
//   {"cloud":  {"name": "Cloud VMs", "cpu_per_core_hour": 0.08, "memory_per_gb_hour": 0.015},
//    "onprem": {"cpu_per_core_hour": 0.02, "memory_per_gb_hour": 0.004}}
//
// Every rate must be there, be a number, and lie within 0..kMaxRate US dollars per hour; a
// name is a non-empty text of at most kMaxNameBytes bytes. Any other key, a key given twice,
// or anything that is not one JSON object is refused. The file is read once at start-up.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "services/cost/costmodel/costmodel.h"

namespace costmodel {

// The highest rate a price list may give, per core-hour or per GB-hour.
inline constexpr double kMaxRate = 1000;
inline constexpr std::size_t kMaxNameBytes = 200;
// The largest price list file that is read.
inline constexpr std::size_t kMaxPriceListBytes = 1 << 20;

// The price list of a file's contents; a name the file leaves out stays the built-in one.
// The error says what is wrong, naming the key: "cloud.cpu_per_core_hour
// is missing", "unknown key onprem.cpu", "not JSON: syntax error at line 2, column 7".
std::expected<PriceList, errors::Error> ParsePriceList(std::string_view contents);

// The price list in the file at `path`, which must be a regular file: anything else (a
// directory, a FIFO, a device) is refused as one that cannot be opened, without waiting for
// it. The error names the file and the fault:
// "price list /etc/cost/prices.json: cloud.cpu_per_core_hour is negative (-1)". A rate of -0
// is 0.
std::expected<PriceList, errors::Error> LoadPriceList(const std::string& path);

}  // namespace costmodel
