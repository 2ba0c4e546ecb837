/*
 * Routes formatted log messages to a registered callback or to stderr, and supplies small file
 * helpers built on stat and ifstream. Every call shares one lazily built LogState whose mutex
 * guards the callback and its user data, so set_log_callback and log may run on different threads.
 * Messages whose level number exceeds max_level are dropped before any formatting.
 */
#include "zv/log.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <mutex>

namespace zv {

namespace {

struct LogState {
    std::mutex mutex;
    log_callback callback = nullptr;
    void* user_data = nullptr;
    int32_t max_level = ZV_LOG_INFO;
};

// A function-local static is built on first use, so logging works even from other files' static
// initialisers.
LogState& state() {
    static LogState s;
    return s;
}

const char* level_tag(zv_log_level level) {
    switch (level) {
        case ZV_LOG_ERROR: return "E";
        case ZV_LOG_WARN: return "W";
        case ZV_LOG_INFO: return "I";
        case ZV_LOG_DEBUG: return "D";
    }
    return "?";
}

}  // namespace

const char* version() { return "0.0.1"; }

void set_log_callback(log_callback callback, void* user_data) {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.callback = callback;
    s.user_data = user_data;
}

void log(zv_log_level level, const char* format, ...) {
    LogState& s = state();
    if (static_cast<int32_t>(level) > s.max_level) return;

    char buf[2048];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 2047 bytes plus the terminator.
    vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);

    // The callback runs while this lock is held, so it must not call log or set_log_callback,
    // which would lock the same mutex again.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.callback) {
        s.callback(level, buf, s.user_data);
    } else {
        fprintf(stderr, "[zv %s] %s\n", level_tag(level), buf);
    }
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int64_t file_size(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

bool read_file(const std::string& path, std::string* out) {
    // A directory opens as a stream on some systems and reports a huge size.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<uint64_t>(size) > out->max_size()) return false;
    in.seekg(0, std::ios::beg);
    out->resize(static_cast<size_t>(size));
    if (size > 0) in.read(&(*out)[0], size);
    return in.good() || in.eof();
}

}  // namespace zv
