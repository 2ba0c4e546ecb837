#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zv/log.h"

namespace zv::test {

// Collects every log line while it lives; standard error output comes back when
// it goes out of scope.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Each line as "<level>:<message>".
    std::vector<std::string> lines() const;
    // The messages alone, each followed by "\n".
    std::string text() const;
    bool contains(const std::string& part) const;
    void clear() { entries.clear(); }

    std::vector<std::pair<zv_log_level, std::string>> entries;
};

}  // namespace zv::test
