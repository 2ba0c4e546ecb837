#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zv::test {

struct ProcessResult {
    int exit_code = -1;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] with the given arguments and extra environment (NAME, value;
// a null-like value "\x01unset" removes NAME), collecting both streams; with
// merge_stderr both go, interleaved as written, into `out`.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& env = {}, bool merge_stderr = false);

// Path of the built zelvane executable.
std::string zelvane_path();

}  // namespace zv::test
