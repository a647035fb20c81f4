// The boot profile of kestrin-bench: one extra boot with an execution count
// for every instruction of the image's code, turned into instructions per output
// byte by part of the decoder (from the link's line tables) and into the
// mix a core's timing depends on: loads, stores, branches taken and not
// taken, multiplications and how soon each multiplication's result is used.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace profile {

struct figures {
    std::uint64_t instructions = 0;
    std::uint64_t loads = 0;
    std::uint64_t stores = 0;
    std::uint64_t branches_taken = 0;
    std::uint64_t branches_not_taken = 0;
    std::uint64_t multiplications = 0;
    // Multiplications by the number of instructions between each and the
    // first instruction that reads its result (the last bucket: 4 or more,
    // or none before the next branch).
    std::map<std::uint32_t, std::uint64_t> use_distance;
    struct part {
        std::uint64_t instructions = 0;
        std::uint64_t multiplications = 0; // adaptive decisions
    };
    std::map<std::string, part> parts;
    // Executions of each instruction of the code region, by link address.
    std::map<std::uint32_t, std::uint64_t> counts;
};

// Boots image (the raw loader image, placed at the load address) to the
// hand-off. code_end: the link's symbol; link_path: the link, with its line
// tables; cross: the cross tools' prefix.
figures run(const std::vector<std::uint8_t>& image, std::uint32_t code_end,
            const std::filesystem::path& link_path, const std::string& cross);

// The profile as Markdown, per output byte.
std::string format(const figures& f, std::uint32_t output_bytes);

} // namespace profile
