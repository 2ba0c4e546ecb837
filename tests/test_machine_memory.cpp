/*
 * Tests the machine memory helpers. These parse a cgroup memory limit from text, report a nonzero
 * amount of machine memory, and format byte counts with a unit and one decimal place.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "zv/machine_memory.h"

namespace {

TEST(MachineMemory, CgroupLimitText) {
    // Only a plain decimal number, optionally followed by a newline, parses. "max", empty text,
    // negative numbers and text with units all give 0.
    const std::pair<std::string, uint64_t> cases[] = {
        {"max\n", 0},  // v2: no limit
        {"536870912\n", 536870912},
        {"9223372036854771712\n", 9223372036854771712ull},  // v1's "no limit" is larger than any machine
        {"12", 12},
        {"", 0},
        {"-5\n", 0},
        {"12 kB\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(zv::parse_cgroup_limit(c.first), c.second) << c.first;
}

TEST(MachineMemory, KnowsSomeMemory) { EXPECT_GT(zv::machine_memory_bytes(), 0u); }

TEST(MachineMemory, FormatBytes) {
    // 1536 / 1024 is 1.5, giving "1.5 KB", and values under 1024 stay in bytes. The 1e30 case
    // shows that PB is the largest unit and larger values just grow the number.
    const std::pair<double, std::string> cases[] = {
        {0, "0 bytes"},
        {700, "700 bytes"},
        {1536, "1.5 KB"},
        {11.0 * (1 << 30), "11.0 GB"},
        {1e30, "888178419700125.2 PB"},
    };
    for (const auto& c : cases) EXPECT_EQ(zv::format_bytes(c.first), c.second) << c.first;
}

}  // namespace
