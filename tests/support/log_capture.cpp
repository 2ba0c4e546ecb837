#include "log_capture.h"

#include "zv/log.h"

namespace zv::test {

namespace {

void collect(zv_log_level level, const char* message, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(std::to_string(level) + ":" + message);
}

}  // namespace

LogCapture::LogCapture() { set_log_callback(collect, &lines_); }

LogCapture::~LogCapture() { set_log_callback(nullptr, nullptr); }

}  // namespace zv::test
