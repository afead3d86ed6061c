// Counters of the process's own heap allocations.
//
// alloc_counters.cpp replaces the global operator new and operator delete (every form:
// plain, array, nothrow, aligned, sized) with versions that call malloc and free and count
// each object and its usable size. A binary that calls ReadAllocCounters links that file and
// with it the replacements, so the counters cover every allocation made through new and
// delete in that process from its first one on. Allocations made by calling malloc
// directly are not counted.
//
// Counting is cheap under many threads: each thread adds to one of a fixed set of
// cache-line-sized slots with relaxed atomic operations. Reading sums the slots; it walks
// no heap and takes no lock.
#pragma once

#include <cstdint>

namespace health {

struct AllocCounters {
  // Bytes handed out since the process started; never decreases between two reads.
  int64_t total_alloc_bytes = 0;
  // Objects allocated and not yet freed.
  int64_t heap_objects = 0;
  // Bytes of the objects allocated and not yet freed.
  int64_t alloc_bytes = 0;
};

AllocCounters ReadAllocCounters();

}  // namespace health
