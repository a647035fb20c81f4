// Reading inputs and writing outputs as a careful Unix tool does. An input
// must be a regular file, and its size is known and judged before a byte of
// it is read. An output is written in full to a temporary file beside the
// file that its path finally names (a symlink is followed) and renamed onto
// it, so that a failure leaves no partial file; a device or a FIFO at an
// output path is written through, never replaced, and a directory refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tools/bytes.h"

namespace pack::files {

// Which file a path stands for, whatever its spelling: device and inode,
// symlinks followed. A path that names nothing yet stands for a name in a
// folder: the folder's device and inode, and the name.
struct identity {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;

    bool operator==(const identity&) const = default;
};

identity identify(const std::string& path);

// An input, open but not yet read. Throws refusal(path, ...), before any
// byte is read, when the path cannot be opened or names anything but a
// regular file (a FIFO would block the tool; a device may never end).
class input {
  public:
    explicit input(std::string path);
    ~input();
    input(const input&) = delete;
    input& operator=(const input&) = delete;

    const std::string& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    const identity& id() const { return id_; }

    // The whole file. The size is checked against limit first; a file that
    // grows past it while read is refused too. Throws refusal(path, ...).
    bytes read(std::uint64_t limit) const;

  private:
    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    identity id_;
};

struct output {
    std::string path;
    std::span<const std::uint8_t> contents;
};

// Every output is judged (a directory is refused) and every temporary file
// written in full and read back before the first output is placed; then
// they are placed in the order given, each renamed onto its file in one
// step (or written through, for a device or a FIFO). A failure before the
// first is placed leaves every path as it was; a failure placing one leaves
// those before it new and the rest as they were. Throws refusal(path, ...).
void write_all(std::span<const output> outputs);

} // namespace pack::files
