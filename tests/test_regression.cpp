/*
 * Replays recorded command lines through the built zelvane binary and checks how each one ended.
 * Cases come from every .tsv file in the regression directory, read in sorted file order. Each
 * argument is expanded into a real path or into file contents, and the process is run. The test
 * then checks the exit code, a stderr substring, and the files left at the output path.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gguf_builder.h"
#include "process.h"

// Every input that once crashed, hung or ate memory, replayed through the built
// zelvane. Each tests/regression/*.tsv line is one run, tab-separated:
//
//   name  exit-code  text-stderr-must-hold  argument...
//
// An argument "@path" is a file under tests/regression/, "<path" is that file's
// contents, "%demo" the demo model, "%out" a fresh output path that a failing
// run must not leave behind. No run leaves a part file beside that path, and a
// failing run prints nothing on standard output.

namespace {

// Both paths are rooted at ZV_SOURCE_DIR, so cases and the demo model are found in the source tree
// wherever the test runs from.
const std::string REGRESSION_DIR = std::string(ZV_SOURCE_DIR) + "/tests/regression";
const std::string DEMO_MODEL = std::string(ZV_SOURCE_DIR) + "/models/zelvane-demo-f16.gguf";

// where is "file:line" and is used only in failure messages. err_part is a substring that stderr
// must contain.
struct Case {
    std::string where;  // file:line
    std::string name;
    int exit_code = 0;
    std::string err_part;
    std::vector<std::string> args;
};

// Empty fields between tabs are kept, but a trailing tab adds no empty field: "a\t\tb" gives {"a",
// "", "b"}, while "a\t" gives {"a"}.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    return fields;
}

// Directory order from readdir is unspecified, so the names are sorted to replay cases in a fixed
// order. A bare ".tsv" is skipped by the length check, and a missing directory gives no cases,
// which the test then fails on.
std::vector<Case> read_cases() {
    std::vector<std::string> files;
    if (DIR* dir = opendir(REGRESSION_DIR.c_str())) {
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tsv") == 0) files.push_back(name);
        }
        closedir(dir);
    }
    std::sort(files.begin(), files.end());

    std::vector<Case> cases;
    for (const std::string& file : files) {
        std::ifstream in(REGRESSION_DIR + "/" + file);
        int line_no = 0;
        for (std::string line; std::getline(in, line);) {
            ++line_no;
            // Blank and '#' lines are skipped but still counted, so where points at the real line
            // in the file.
            if (line.empty() || line[0] == '#') continue;
            const std::vector<std::string> f = split_tabs(line);
            Case c;
            c.where = file + ":" + std::to_string(line_no);
            // A short line is reported and skipped, and the remaining lines are still read.
            if (f.size() < 3) {
                ADD_FAILURE() << c.where << ": want a name, an exit code and stderr text";
                continue;
            }
            c.name = f[0];
            c.exit_code = std::stoi(f[1]);
            c.err_part = f[2];
            // Everything after the third field is an argument, so a case may have none.
            c.args.assign(f.begin() + 3, f.end());
            cases.push_back(c);
        }
    }
    return cases;
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string file_contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Files a run left beside `path` under its temporary name, "<path>.part-XXXXXX".
std::vector<std::string> part_files(const std::string& path) {
    // The directory is everything before the last slash, and the prefix is the file name plus
    // ".part-". For "/tmp/x.gguf" that searches /tmp for names starting with "x.gguf.part-".
    const size_t slash = path.rfind('/');
    const std::string prefix = path.substr(slash + 1) + ".part-";
    std::vector<std::string> found;
    if (DIR* dir = opendir(path.substr(0, slash).c_str())) {
        while (dirent* e = readdir(dir)) {
            if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) found.push_back(e->d_name);
        }
        closedir(dir);
    }
    return found;
}

TEST(Regression, EveryCaseEndsAsRecorded) {
    const std::vector<Case> cases = read_cases();
    ASSERT_FALSE(cases.empty()) << "no cases under " << REGRESSION_DIR;
    // A failing case does not stop the loop, so one run reports every case that no longer ends as
    // recorded.
    for (const Case& c : cases) {
        std::vector<std::string> argv = {zv::test::zelvane_path()};
        std::string out_path;
        for (const std::string& a : c.args) {
            if (a == "%demo") {
                argv.push_back(DEMO_MODEL);
            } else if (a == "%out") {
                // The output path is named after the case, so each case writes to its own file.
                out_path = zv::test::temp_path("regression-" + c.name + ".gguf");
                argv.push_back(out_path);
            } else if (a.size() > 1 && a[0] == '@') {
                argv.push_back(REGRESSION_DIR + "/" + a.substr(1));
            } else if (a.size() > 1 && a[0] == '<') {
                // A '<' argument passes the file's bytes as one argument in place of its path.
                argv.push_back(file_contents(REGRESSION_DIR + "/" + a.substr(1)));
            } else {
                argv.push_back(a);
            }
        }
        const zv::test::ProcessResult r = zv::test::run_process(argv);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.where << " " << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.where << " " << c.name << "\n" << r.err;
        // Part files are checked for successful runs too, since no run may leave one.
        if (!out_path.empty()) {
            EXPECT_EQ(part_files(out_path), std::vector<std::string>{}) << c.where << " " << c.name;
        }
        // Only failing runs must print nothing on stdout and must not create the output file.
        if (c.exit_code != 0) {
            EXPECT_EQ(r.out, "") << c.where << " " << c.name;
            if (!out_path.empty()) {
                EXPECT_FALSE(exists(out_path)) << c.where << " " << c.name;
            }
        }
    }
}

}  // namespace
