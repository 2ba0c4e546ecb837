/*
 * Turns log output into entries on a LogCapture: the constructor registers collect with the object
 * itself as the user pointer, and the destructor clears the callback, so entries grows only while
 * the object lives and the readers just walk it.
 */
#include "log_capture.h"

namespace zv::test {

namespace {

void collect(zv_log_level level, const char* message, void* user) {
    // The message is copied into a std::string, so an entry does not rely on the pointer after the
    // call.
    static_cast<LogCapture*>(user)->entries.emplace_back(level, message);
}

}  // namespace

LogCapture::LogCapture() { set_log_callback(collect, this); }

LogCapture::~LogCapture() { set_log_callback(nullptr, nullptr); }

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(std::to_string(e.first) + ":" + e.second);
    return out;
}

std::string LogCapture::text() const {
    std::string s;
    for (const auto& e : entries) s += e.second + "\n";
    return s;
}

bool LogCapture::contains(const std::string& part) const {
    for (const auto& e : entries) {
        if (e.second.find(part) != std::string::npos) return true;
    }
    return false;
}

}  // namespace zv::test
