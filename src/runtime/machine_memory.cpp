/*
 * Works out how much memory this process may use: physical RAM from sysconf, lowered by any
 * readable cgroup memory limit. Each cgroup file in the list is tried, and the smallest positive
 * value wins. Text that is not a plain decimal number parses to 0 and is ignored. format_bytes
 * turns a byte count into a short string with 1024-based units.
 */
#include "zv/machine_memory.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zv {

namespace {

// v2 first; v1 reports an unset limit as a huge multiple of the page size.
const char* const CGROUP_LIMIT_FILES[] = {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"};

uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

}  // namespace

uint64_t parse_cgroup_limit(const std::string& text) {
    // A leading non-digit, as in cgroup v2's "max", means no limit.
    if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // Anything after the digits except the newline that fgets keeps rejects the value.
    if (*end != '\0' && *end != '\n') return 0;
    return static_cast<uint64_t>(v);
}

uint64_t machine_memory_bytes() {
    uint64_t bytes = physical_memory_bytes();
    for (const char* path : CGROUP_LIMIT_FILES) {
        // cgroup files report a size of 0, so read a line rather than the whole file
        FILE* f = std::fopen(path, "r");
        if (!f) continue;
        char line[64] = {0};
        const bool got = std::fgets(line, sizeof(line), f) != nullptr;
        std::fclose(f);
        const uint64_t limit = got ? parse_cgroup_limit(line) : 0;
        // bytes == 0 lets a limit stand in when sysconf failed.
        if (limit > 0 && (bytes == 0 || limit < bytes)) bytes = limit;
    }
    return bytes;
}

std::string format_bytes(double bytes) {
    const char* const units[] = {"KB", "MB", "GB", "TB", "PB"};
    char buf[64];
    if (bytes < 1024.0) {
        std::snprintf(buf, sizeof(buf), "%.0f bytes", bytes);
        return buf;
    }
    int u = -1;
    // Divides until below 1024 or at PB: 1536 gives "1.5 KB".
    while (bytes >= 1024.0 && u < 4) {
        bytes /= 1024.0;
        ++u;
    }
    std::snprintf(buf, sizeof(buf), "%.1f %s", bytes, units[u]);
    return buf;
}

}  // namespace zv
