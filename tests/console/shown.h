// How a format case is named in a failure trace, on the host and on the
// board alike: long formats are cut short and their length given.
#pragma once

#include <cstddef>
#include <string>

inline std::string shown(const char* format)
{
    std::string text(format);
    constexpr std::size_t shown_length = 40;
    if (text.size() > shown_length) {
        return text.substr(0, shown_length) + "... (" + std::to_string(text.size()) + " bytes)";
    }
    return text;
}
