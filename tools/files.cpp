// Whole-file reads and all-or-nothing writes through temporary files.
#include "tools/files.h"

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

struct fd_closer {
    int fd;
    ~fd_closer() { close(fd); }
};

// Mode for new files as open() would give them: 0666 less the umask.
mode_t new_file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// One output being written: a temporary file in the target's directory
// (rename only works within one file system), removed unless committed.
class pending {
  public:
    explicit pending(const output& out) : target_(out.path)
    {
        const std::size_t slash = target_.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
        temp_ = dir + "." + base + ".XXXXXX";
        const int fd = mkstemp(temp_.data());
        if (fd < 0) {
            throw refusal(target_, "cannot create a file beside it " + reason());
        }
        created_ = true;
        write(fd, out.contents);
    }

    pending(const pending&) = delete;
    pending& operator=(const pending&) = delete;

    ~pending()
    {
        if (created_) {
            unlink(temp_.c_str());
        }
    }

    void commit()
    {
        if (rename(temp_.c_str(), target_.c_str()) != 0) {
            throw refusal(target_, "cannot put the file in place " + reason());
        }
        created_ = false;
    }

    const std::string& target() const { return target_; }

  private:
    void write(int fd, std::span<const std::uint8_t> contents)
    {
        bool ok = fchmod(fd, new_file_mode()) == 0;
        while (ok && !contents.empty()) {
            const ssize_t n = ::write(fd, contents.data(), contents.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ok = n > 0;
            if (ok) {
                contents = contents.subspan(static_cast<std::size_t>(n));
            }
        }
        if (!ok) {
            const std::string why = reason();
            close(fd);
            throw refusal(target_, "cannot write " + why);
        }
        if (close(fd) != 0) {
            throw refusal(target_, "cannot write " + reason());
        }
    }

    std::string target_;
    std::string temp_;
    bool created_ = false;
};

} // namespace

bytes read(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw refusal(path, "cannot open " + reason());
    }
    const fd_closer closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        throw refusal(path, "cannot read " + reason());
    }
    if (!S_ISREG(st.st_mode)) {
        throw refusal(path, "is not a regular file");
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_input_size) {
        throw refusal(path, "is " + std::to_string(size) +
                                " bytes, larger than any input of the packing tool (at most " +
                                std::to_string(max_input_size) + ")");
    }
    // The size that fstat gives is a first guess only: a file can change
    // while it is read, and some (in /proc) say 0 and hold more, or fail
    // only when read. The file is what read() gives up to its end.
    bytes data(static_cast<std::size_t>(size));
    std::size_t done = 0;
    for (;;) {
        std::uint8_t probe[4096];
        const bool at_guess = done == data.size();
        std::uint8_t* const into = at_guess ? probe : data.data() + done;
        const std::size_t room = at_guess ? sizeof probe : data.size() - done;
        const ssize_t n = ::read(fd, into, room);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw refusal(path, "cannot read " + reason());
        }
        if (n == 0) {
            break;
        }
        if (at_guess) {
            data.insert(data.end(), probe, probe + n);
        }
        done += static_cast<std::size_t>(n);
        if (done > max_input_size) {
            throw refusal(path, "grew while being read past the limit of " +
                                    std::to_string(max_input_size) + " bytes");
        }
    }
    data.resize(done);
    return data;
}

void write_all(std::span<const output> outputs)
{
    std::vector<std::unique_ptr<pending>> written;
    for (const output& out : outputs) {
        written.push_back(std::make_unique<pending>(out));
    }
    std::vector<std::string> placed;
    try {
        for (auto& p : written) {
            p->commit();
            placed.push_back(p->target());
        }
    } catch (...) {
        for (const std::string& path : placed) {
            unlink(path.c_str());
        }
        throw;
    }
}

} // namespace pack::files
