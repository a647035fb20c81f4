// Whole-file reads of regular files, and outputs placed in one step each.
#include "tools/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/errors.h"

namespace pack::files {
namespace {

std::string reason()
{
    return std::string("(") + std::strerror(errno) + ")";
}

// What a file is when it is not a regular file.
std::string not_regular(mode_t mode)
{
    const char* what = S_ISDIR(mode)    ? "a directory"
                       : S_ISFIFO(mode) ? "a FIFO (named pipe)"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "of an unknown kind";
    return std::string("is not a regular file but ") + what;
}

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string name_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path that a chain of symlinks at path ends in: the file an output
// replaces. Stops at the first name that is not a symlink, existing or not.
std::string final_path(const std::string& path)
{
    // As many links as the kernel follows for one lookup.
    constexpr int max_links = 40;
    std::string p = path;
    for (int i = 0; i < max_links; ++i) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            return p;
        }
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        const ssize_t n = readlink(p.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
            throw refusal(path, "cannot read the symlink " + p + " " + reason());
        }
        target.resize(static_cast<std::size_t>(n));
        p = target[0] == '/' || p.find('/') == std::string::npos ? target
                                                                 : folder_of(p) + "/" + target;
    }
    throw refusal(path, "has more than 40 symlinks in a row");
}

bool write_fully(int fd, std::span<const std::uint8_t> contents)
{
    while (!contents.empty()) {
        const ssize_t n = ::write(fd, contents.data(), contents.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        contents = contents.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Whether the file open at fd holds exactly contents.
bool holds(int fd, std::span<const std::uint8_t> contents)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != contents.size()) {
        return false;
    }
    std::uint8_t block[65536];
    std::size_t done = 0;
    while (done < contents.size()) {
        const std::size_t want = std::min(sizeof block, contents.size() - done);
        const ssize_t n = pread(fd, block, want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 ||
            std::memcmp(block, contents.data() + done, static_cast<std::size_t>(n)) != 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Mode for new files as open() would give them: 0666 less the umask.
mode_t new_file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// One output on its way: for a regular file or a new name, a temporary file
// beside the file it replaces (rename works within one file system only),
// removed unless placed; for a device or a FIFO, nothing until placed.
class pending {
  public:
    explicit pending(const output& out) : out_(out), target_(final_path(out.path))
    {
        struct stat st {};
        if (stat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            throw refusal(out_.path, "is a directory; an output must be a file");
        }
        write_through_ = lstat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
        if (write_through_) {
            return;
        }
        // A short name whatever the target's: a name near the 255-byte limit
        // must still leave room for it.
        temp_ = folder_of(target_) + "/.kp.XXXXXX";
        const int fd = mkstemp(temp_.data());
        if (fd < 0) {
            throw refusal(out_.path, "cannot create a file beside it " + reason());
        }
        created_ = true;
        bool ok = fchmod(fd, new_file_mode()) == 0 && write_fully(fd, out_.contents);
        const std::string why = reason();
        ok = ok && holds(fd, out_.contents);
        if (close(fd) != 0 || !ok) {
            throw refusal(out_.path, "cannot write " + (ok ? reason() : why));
        }
    }

    pending(const pending&) = delete;
    pending& operator=(const pending&) = delete;

    ~pending()
    {
        if (created_) {
            unlink(temp_.c_str());
        }
    }

    void place()
    {
        if (write_through_) {
            write_through();
            return;
        }
        if (rename(temp_.c_str(), target_.c_str()) != 0) {
            throw refusal(out_.path, "cannot put the file in place " + reason());
        }
        created_ = false;
    }

  private:
    void write_through()
    {
        const int fd = open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            throw refusal(out_.path, "cannot open for writing " + reason());
        }
        const bool ok = write_fully(fd, out_.contents);
        const std::string why = reason();
        if (close(fd) != 0 || !ok) {
            throw refusal(out_.path, "cannot write " + (ok ? reason() : why));
        }
    }

    const output& out_;
    std::string target_;
    std::string temp_;
    bool created_ = false;
    bool write_through_ = false;
};

} // namespace

identity identify(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        return {st.st_dev, st.st_ino, ""};
    }
    // A folder that cannot be looked up leaves the name alone: creating the
    // file there fails later with the reason.
    const std::string target = final_path(path);
    if (stat(folder_of(target).c_str(), &st) != 0) {
        return {0, 0, target};
    }
    return {st.st_dev, st.st_ino, name_of(target)};
}

input::input(std::string path) : path_(std::move(path))
{
    // Judged before it is opened: opening a FIFO waits for a writer.
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0) {
        throw refusal(path_, "cannot open " + reason());
    }
    if (!S_ISREG(st.st_mode)) {
        throw refusal(path_, not_regular(st.st_mode));
    }
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        throw refusal(path_, "cannot open " + reason());
    }
    // And again as opened, in case another file took its name meanwhile.
    if (fstat(fd_, &st) != 0) {
        const std::string why = reason();
        close(fd_);
        throw refusal(path_, "cannot read " + why);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd_);
        throw refusal(path_, not_regular(st.st_mode));
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    id_ = {st.st_dev, st.st_ino, ""};
}

input::~input()
{
    close(fd_);
}

bytes input::read(std::uint64_t limit) const
{
    if (size_ > limit) {
        throw refusal(path_, "is " + std::to_string(size_) + " bytes, larger than the limit of " +
                                 std::to_string(limit));
    }
    // The size that fstat gives is a first guess only: a file can change
    // while it is read, and some (in /proc) say 0 and hold more, or fail
    // only when read. The file is what read() gives up to its end.
    bytes data(static_cast<std::size_t>(size_));
    std::size_t done = 0;
    for (;;) {
        std::uint8_t probe[4096];
        const bool at_guess = done == data.size();
        std::uint8_t* const into = at_guess ? probe : data.data() + done;
        const std::size_t room = at_guess ? sizeof probe : data.size() - done;
        const ssize_t n = ::read(fd_, into, room);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw refusal(path_, "cannot read " + reason());
        }
        if (n == 0) {
            break;
        }
        if (at_guess) {
            data.insert(data.end(), probe, probe + n);
        }
        done += static_cast<std::size_t>(n);
        if (done > limit) {
            throw refusal(path_, "grew while being read past the limit of " +
                                     std::to_string(limit) + " bytes");
        }
    }
    data.resize(done);
    return data;
}

void write_all(std::span<const output> outputs)
{
    std::vector<std::unique_ptr<pending>> ready;
    for (const output& out : outputs) {
        ready.push_back(std::make_unique<pending>(out));
    }
    for (auto& p : ready) {
        p->place();
    }
}

} // namespace pack::files
