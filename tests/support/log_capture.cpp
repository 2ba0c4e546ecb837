#include "log_capture.h"

namespace zv::test {

namespace {

void collect(zv_log_level level, const char* message, void* user) {
    static_cast<LogCapture*>(user)->lines.emplace_back(level, message);
}

}  // namespace

LogCapture::LogCapture() { set_log_callback(collect, this); }

LogCapture::~LogCapture() { set_log_callback(nullptr, nullptr); }

std::string LogCapture::text() const {
    std::string s;
    for (const auto& line : lines) s += line.second + "\n";
    return s;
}

std::string LogCapture::first(zv_log_level level) const {
    for (const auto& line : lines) {
        if (line.first == level) return line.second;
    }
    return "";
}

}  // namespace zv::test
