// ProcessStats: the process's own readings, taken from /proc/self when a
// scrape asks for them.
//
// Each reading is absent when its source cannot be read or parsed, so that
// a scrape leaves it out rather than report a wrong value.
#ifndef MAILNOTIFY_API_METRICS_PROCESS_H_
#define MAILNOTIFY_API_METRICS_PROCESS_H_

#include <optional>
#include <string_view>

namespace api {

struct ProcessStats {
  std::optional<double> resident_bytes;      // resident set size
  std::optional<double> virtual_bytes;       // virtual memory size
  std::optional<double> open_fds;            // open file descriptors
  std::optional<double> max_fds;             // the soft RLIMIT_NOFILE
  std::optional<double> start_time_seconds;  // since the Unix epoch
  std::optional<double> cpu_seconds;         // user and system CPU time
  // Bytes that malloc has handed out and not had back, mapped blocks
  // included: what the heap holds, without the free memory the allocator
  // keeps for reuse (which RSS counts). Only while glibc's malloc is the one
  // in use; another allocator preloaded in its place leaves it absent.
  std::optional<double> heap_in_use_bytes;
};

// Reads /proc/self/stat, /proc/stat (for the boot time), /proc/self/fd, the
// file limit and glibc's mallinfo2(), which locks each arena in turn while
// it walks its free blocks.
ProcessStats ReadProcessStats();

// The readings that /proc/self/stat (`stat`) and /proc/stat (`system_stat`)
// hold: memory, CPU time and start time; `page_bytes` and `ticks_per_second`
// are the system's page size and clock ticks. What ReadProcessStats parses.
ProcessStats ParseProcessStat(std::string_view stat, std::string_view system_stat,
                              double page_bytes, double ticks_per_second);

}  // namespace api

#endif  // MAILNOTIFY_API_METRICS_PROCESS_H_
