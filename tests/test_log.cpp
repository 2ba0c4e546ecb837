/*
 * Tests the `zv` logging functions and the file helpers. Log lines go to stderr with a level tag
 * unless a sink callback is installed, and a sink receives the level, the message and its user
 * pointer. Messages are cut to 2047 bytes on both paths. The file tests create files under temp
 * paths and check `file_exists`, `file_size` and `read_file`, including missing paths and a
 * directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "gguf_builder.h"
#include "zv/log.h"

namespace {

// Collects each level and message the sink receives, plus the user pointer it was called with.
struct Captured {
    std::vector<std::pair<zv::zv_log_level, std::string>> lines;
    void* seen_user = nullptr;
};

void capture_sink(zv::zv_log_level level, const char* msg, void* user) {
    auto* c = static_cast<Captured*>(user);
    c->lines.emplace_back(level, msg);
    c->seen_user = user;
}

// Takes a plain function pointer, so the lambdas passed to it must not capture.
std::string stderr_of(void (*fn)()) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

TEST(Log, VersionText) { EXPECT_STREQ(zv::version(), "0.0.1"); }

TEST(Log, LinesOnStderrCarryTheLevelTag) {
    struct Case {
        int level;
        const char* expected;
    };
    // Level 3 prints nothing at all, and the out-of-range level -1 still prints, tagged "?".
    const Case cases[] = {
        {0, "[zv E] msg 7\n"}, {1, "[zv W] msg 7\n"}, {2, "[zv I] msg 7\n"}, {3, ""}, {-1, "[zv ?] msg 7\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        zv::log(static_cast<zv::zv_log_level>(c.level), "msg %d", 7);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected) << "level " << c.level;
    }
}

TEST(Log, SinkReceivesMessagesAndUserPointerUntilRemoved) {
    Captured cap;
    zv::set_log_callback(capture_sink, &cap);
    const std::string err = stderr_of([] {
        zv::log(zv::ZV_LOG_WARN, "hello %s", "world");
        // The debug line is dropped before it reaches the sink, so only the warning is captured.
        zv::log(zv::ZV_LOG_DEBUG, "dropped");
    });
    // Clearing the sink restores stderr output, which the last check in this test verifies.
    zv::set_log_callback(nullptr, nullptr);

    // While the sink is installed, nothing is written to stderr.
    EXPECT_EQ(err, "");
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].first, zv::ZV_LOG_WARN);
    EXPECT_EQ(cap.lines[0].second, "hello world");
    EXPECT_EQ(cap.seen_user, &cap);

    EXPECT_EQ(stderr_of([] { zv::log(zv::ZV_LOG_ERROR, "back"); }), "[zv E] back\n");
}

TEST(Log, LongMessagesAreCutTo2047Bytes) {
    Captured cap;
    zv::set_log_callback(capture_sink, &cap);
    const std::string big(3000, 'x');
    zv::log(zv::ZV_LOG_INFO, "%s", big.c_str());
    zv::set_log_callback(nullptr, nullptr);
    ASSERT_EQ(cap.lines.size(), 1u);
    // The cut applies to the message text itself; on stderr the tag and the newline are added
    // around the same 2047 bytes.
    EXPECT_EQ(cap.lines[0].second, std::string(2047, 'x'));

    testing::internal::CaptureStderr();
    zv::log(zv::ZV_LOG_INFO, "%s", big.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[zv I] " + std::string(2047, 'x') + "\n");
}

TEST(FileUtils, ExistsAndSize) {
    const std::string dir = zv::test::temp_path("dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string empty = zv::test::temp_path("empty");
    std::ofstream(empty).close();
    const std::string five = zv::test::temp_path("five");
    std::ofstream(five) << "12345";

    EXPECT_TRUE(zv::file_exists(dir));
    EXPECT_TRUE(zv::file_exists(empty));
    EXPECT_FALSE(zv::file_exists(dir + "/missing"));
    // A missing file and an empty file both report size 0, so `file_size` alone cannot tell them
    // apart.
    EXPECT_EQ(zv::file_size(dir + "/missing"), 0);
    EXPECT_EQ(zv::file_size(empty), 0);
    EXPECT_EQ(zv::file_size(five), 5);
}

TEST(FileUtils, ReadFile) {
    const std::string path = zv::test::temp_path("bytes");
    // The bytes include a NUL and 0xff, so `read_file` must read in binary mode and keep the full
    // length.
    const std::string bytes("a\0b\xff\n", 5);
    std::ofstream(path, std::ios::binary) << bytes;

    // Prefilled so the check shows that `read_file` replaces the contents rather than appending to
    // them.
    std::string out = "old";
    EXPECT_TRUE(zv::read_file(path, &out));
    EXPECT_EQ(out, bytes);

    const std::string empty = zv::test::temp_path("empty");
    std::ofstream(empty).close();
    EXPECT_TRUE(zv::read_file(empty, &out));
    EXPECT_EQ(out, "");

    out = "untouched";
    EXPECT_FALSE(zv::read_file(path + ".missing", &out));
    EXPECT_FALSE(zv::read_file("/tmp", &out));  // a directory, not a file
    // Both failed reads, the missing path and the directory, leave the output string as it was.
    EXPECT_EQ(out, "untouched");
}

}  // namespace
