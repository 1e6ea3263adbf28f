/*
 * Gathers readings about the running process from /proc, the file limit and glibc's allocator.
 * ReadProcessStats fetches the raw texts and passes them to ParseProcessStat, which does no I/O of
 * its own and so gives the same result for the same text; the descriptor count, heap size and file
 * limit are then added to the struct it returns. The parsing helpers hand out views into the text
 * they are given, so that text must outlive them.
 */
#include "api/metrics/process.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace api {
namespace {

// The whole of a file under /proc, whose size the system reports as 0.
std::optional<std::string> ReadProcFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // An error midway drops what was read so far, so no caller parses a truncated file.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Accepts only decimal digits that fill the whole text: "12" gives 12, while "", "-1", "12kB" and
// a value beyond 64 bits give nothing.
std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Splits at runs of blanks and newlines, so no field is empty: " S 1\n" gives "S" and "1".
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (true) {
    at = text.find_first_not_of(" \n", at);
    if (at == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \n", at);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(at, end - at));
    at = end;
  }
  return fields;
}

// The boot time, the "btime" line of /proc/stat.
std::optional<std::uint64_t> BootTime(std::string_view system_stat) {
  std::size_t at = 0;
  while (at < system_stat.size()) {
    std::size_t end = system_stat.find('\n', at);
    if (end == std::string_view::npos) end = system_stat.size();
    std::string_view line = system_stat.substr(at, end - at);
    if (line.starts_with("btime ")) {
      std::vector<std::string_view> fields = Fields(line.substr(6));
      return fields.size() == 1 ? Number(fields.front()) : std::nullopt;
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<double> OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  const std::string own = std::to_string(::dirfd(dir));  // not one of the process's own
  double count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // The leading dot rules out "." and "..", which are directory entries but not descriptors.
    if (entry->d_name[0] == '.' || own == entry->d_name) continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

// mallinfo2() reads glibc's arenas whatever allocator serves malloc: with
// another one preloaded those arenas are all but empty, and the reading
// would say the heap holds nothing.
bool GlibcMallocInUse() {
  // RTLD_NOLOAD yields a handle only if the library is already loaded, so asking never brings
  // glibc into the process.
  void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (libc == nullptr) return false;
  // RTLD_DEFAULT finds the first malloc in the search order, where a preloaded allocator comes
  // before glibc; equal addresses mean that glibc's own is used.
  const bool in_use = ::dlsym(libc, "malloc") == ::dlsym(RTLD_DEFAULT, "malloc");
  ::dlclose(libc);
  return in_use;
}

std::optional<double> HeapInUse() {
  // Decided once, on the first call, and kept for later ones.
  static const bool glibc = GlibcMallocInUse();
  if (!glibc) return std::nullopt;
  const struct mallinfo2 info = ::mallinfo2();
  // uordblks covers the arenas only; blocks mapped on their own are counted in hblkhd.
  return static_cast<double>(info.uordblks + info.hblkhd);
}

}  // namespace

ProcessStats ParseProcessStat(std::string_view stat, std::string_view system_stat,
                              double page_bytes, double ticks_per_second) {
  ProcessStats stats;
  // The command name, in parentheses, may hold blanks and parentheses of
  // its own: the fields that follow start after the last ")".
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return stats;
  std::vector<std::string_view> fields = Fields(stat.substr(close + 1));
  // fields[0] is field 3 (state) of proc(5): utime is 14, stime 15,
  // starttime 22, vsize 23, rss 24.
  auto field = [&fields](std::size_t number) -> std::optional<std::uint64_t> {
    // Field 24 is fields[21], so it needs at least 22 fields here; a shorter line leaves that
    // reading absent.
    if (number - 3 >= fields.size()) return std::nullopt;
    return Number(fields[number - 3]);
  };
  // rss is in pages, unlike vsize, which is in bytes: 500 pages of 4096 bytes give 2048000.
  if (auto rss = field(24)) stats.resident_bytes = static_cast<double>(*rss) * page_bytes;
  if (auto vsize = field(23)) stats.virtual_bytes = static_cast<double>(*vsize);
  // Guards the divisions below: sysconf returns -1 on failure.
  if (ticks_per_second > 0) {
    auto utime = field(14);
    auto stime = field(15);
    if (utime && stime) {
      stats.cpu_seconds = static_cast<double>(*utime + *stime) / ticks_per_second;
    }
    auto start = field(22);
    auto boot = BootTime(system_stat);
    if (start && boot) {
      // starttime counts ticks since boot: boot at 1000 and 250 ticks at 100 per second give
      // 1002.5.
      stats.start_time_seconds =
          static_cast<double>(*boot) + static_cast<double>(*start) / ticks_per_second;
    }
  }
  return stats;
}

ProcessStats ReadProcessStats() {
  std::optional<std::string> stat = ReadProcFile("/proc/self/stat");
  std::optional<std::string> system_stat = ReadProcFile("/proc/stat");
  // An unreadable file becomes empty text: without the first no field is found, without the second
  // only the start time is missing.
  ProcessStats stats = ParseProcessStat(stat.value_or(""), system_stat.value_or(""),
                                        static_cast<double>(::sysconf(_SC_PAGESIZE)),
                                        static_cast<double>(::sysconf(_SC_CLK_TCK)));
  stats.open_fds = OpenDescriptors();
  stats.heap_in_use_bytes = HeapInUse();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    stats.max_fds = static_cast<double>(limit.rlim_cur);
  }
  return stats;
}

}  // namespace api
