#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zv/log.h"

namespace zv::test {

// Collects every log line (level and text) while it lives; restores stderr output after.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::pair<zv_log_level, std::string>> lines;

    // The messages alone, one per line, each followed by "\n".
    std::string text() const;
    // The first message of the given level, or "" when there is none.
    std::string first(zv_log_level level) const;
};

}  // namespace zv::test
