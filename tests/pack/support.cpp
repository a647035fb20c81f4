// The packing tests' helpers: programs run through posix_spawn with their
// output captured in files, and scratch directories.
#include "tests/pack/support.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Runs programs for the tests and gives them files to work on. run() sends the child's two output
// streams to files in a scratch directory of its own, waits for the child to end, and only then
// reads them, so a long output cannot block on a full pipe. pack_tool() goes through it with the
// tool's path put in front. Each scratch object owns one directory and deletes it when it goes out
// of scope.
extern char** environ;

namespace pack_test {
namespace {

// A file that cannot be opened reads as empty, so read_file() does not tell a missing file from an
// empty one.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        // Inherited entries that extra replaces are left out, so that no name appears twice. With
        // extra {"A": "2"}, an inherited "A=1" is dropped and "A=2" is added below.
        if (extra.count(name) == 0) {
            env.push_back(entry);
        }
    }
    for (const auto& [name, value] : extra) {
        env.push_back(name + "=" + value);
    }
    return env;
}

// The pointers lead into the caller's strings, which must stay alive and unchanged while the array
// is in use. The null at the end is what posix_spawnp needs to find its length.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (std::string& s : strings) {
        p.push_back(s.data());
    }
    p.push_back(nullptr);
    return p;
}

} // namespace

run_result run(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& extra_env, const std::string& cwd)
{
    const scratch capture;
    const std::string out_path = capture.path("out");
    const std::string err_path = capture.path("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added, so both files are open before the
    // change of folder.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    // argv is const, but the spawn call wants char*, so it gets a copy that lives to the end of
    // this function.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment_with(extra_env);
    pid_t pid = 0;
    // The result is an error number, and 0 means the child was started. On failure there is no
    // child to wait for, and status keeps its -1.
    const int spawned = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr,
                                     pointers(args).data(), pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    run_result r;
    if (spawned != 0) {
        r.err = "cannot run " + args[0];
        return r;
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // An end by signal has no exit status and becomes -1.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

run_result pack_tool(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {KESTRIN_PACK_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

scratch::scratch()
{
    // mkdtemp writes the chosen name over the six X's, so it needs a string it can change.
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrin-pack-test.XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern;
}

scratch::~scratch()
{
    std::error_code ignored;
    // The overload with an error code is used because a destructor must not throw.
    std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> scratch::names() const
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        names.push_back(entry.path().filename());
    }
    // The iterator gives the names in no fixed order; sorting makes two listings comparable.
    std::sort(names.begin(), names.end());
    return names;
}

pack::bytes read_file(const std::string& path)
{
    const std::string s = slurp(path);
    return {s.begin(), s.end()};
}

void write_file(const std::string& path, const pack::bytes& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(contents.data()),
              static_cast<std::streamsize>(contents.size()));
    // A failed open leaves the stream in a failed state too, so one test covers both.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

bool exists(const std::string& path)
{
    return std::filesystem::exists(path);
}

pack::bytes noise(std::size_t n, std::uint32_t seed)
{
    // xorshift32: cheap, fixed, and nothing an LZMA encoder can predict.
    std::uint32_t x = seed * 2654435761u + 1;
    // Seed 0 starts from x = 1; a state of 0 would yield only zeros.
    pack::bytes b(n);
    for (auto& byte : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        byte = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

} // namespace pack_test
