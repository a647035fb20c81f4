// The packing tool's two kinds of failure. A refusal names the file and what
// is wrong with it, limit included, and ends the tool with status 1; a usage
// error (bad command line) ends it with status 2.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace pack {

// "1 byte", "3 bytes": a count with its unit, for messages.
inline std::string count(std::uint64_t v, const char* unit)
{
    return std::to_string(v) + " " + unit + (v == 1 ? "" : "s");
}

// "0x01FFF000": an address or a size as the tool shows it, at least eight
// hexadecimal digits.
inline std::string hex(std::uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(v));
    return text;
}

// "0x80000": a limit or a layout constant as the source writes it, without
// leading zeros.
inline std::string short_hex(std::uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
    return text;
}

class refusal : public std::runtime_error {
  public:
    refusal(std::string file, const std::string& what)
        : std::runtime_error(what), file_(std::move(file))
    {
    }
    const std::string& file() const { return file_; }

  private:
    std::string file_;
};

class usage_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

} // namespace pack
