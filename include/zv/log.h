#pragma once

#include <cstdint>
#include <string>

namespace zv {

enum zv_log_level : int {
    ZV_LOG_ERROR = 0,
    ZV_LOG_WARN = 1,
    ZV_LOG_INFO = 2,
    ZV_LOG_DEBUG = 3,
};

// Receives the formatted message (no tag, no newline); valid only during the call.
// Runs with the log mutex held: it must not call log or set_log_callback.
typedef void (*log_callback)(zv_log_level level, const char* message, void* user_data);

const char* version();

// A null callback restores printing to standard error.
void set_log_callback(log_callback callback, void* user_data);

// printf-style; levels above info are dropped, messages are cut to 2047 bytes.
void log(zv_log_level level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

bool file_exists(const std::string& path);
int64_t file_size(const std::string& path);  // 0 when stat fails
bool read_file(const std::string& path, std::string* out);

}  // namespace zv
