#pragma once

#include <string>
#include <vector>

namespace zv::test {

// Collects every log line as "<level>:<message>" while it lives; the previous
// sink (standard error) comes back when it goes out of scope.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<std::string>& lines() const { return lines_; }
    void clear() { lines_.clear(); }

private:
    std::vector<std::string> lines_;
};

}  // namespace zv::test
