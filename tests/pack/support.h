// Helpers for the packing tool's tests: running a program and capturing its
// status and output, a scratch directory per test, whole-file reads and
// writes, and deterministic filler bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/bytes.h"

namespace pack_test {

struct run_result {
    int status = -1; // exit status; -1 if the program did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up in PATH) with argv, the environment plus
// extra_env, in the folder cwd (when not empty).
run_result run(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& extra_env = {},
               const std::string& cwd = "");

// Runs the packing tool with args.
run_result pack_tool(const std::vector<std::string>& args);

// A fresh directory, removed with everything in it at the end of the test.
class scratch {
  public:
    scratch();
    ~scratch();
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // Names in the directory, sorted; hidden ones (temporary files) included.
    std::vector<std::string> names() const;

  private:
    std::string dir_;
};

pack::bytes read_file(const std::string& path);
void write_file(const std::string& path, const pack::bytes& contents);
bool exists(const std::string& path);

// n bytes that do not compress (a fixed pseudo-random sequence per seed).
pack::bytes noise(std::size_t n, std::uint32_t seed);

} // namespace pack_test
