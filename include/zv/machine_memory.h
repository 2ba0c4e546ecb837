#pragma once

#include <cstdint>
#include <string>

namespace zv {

// Bytes of memory this process can count on: the machine's physical memory,
// or the cgroup's limit when one is set and smaller.
uint64_t machine_memory_bytes();

// The limit in the text of a cgroup memory file ("max" in v2, a byte count in
// both versions); 0 when the text names no limit.
uint64_t parse_cgroup_limit(const std::string& text);

// "1.5 GB", "512.0 MB" or "700 bytes", in powers of 1024.
std::string format_bytes(double bytes);

}  // namespace zv
