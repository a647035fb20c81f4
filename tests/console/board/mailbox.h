// The words through which the board test and the format-case image talk: the
// test puts the case's index in before the boot, the image reports how far it
// got and where its two ways of stopping lie. Shared by both sides, so it
// uses nothing beyond the freestanding headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace format_mailbox {

// In RAM below the image (linked at 0x80001000), where nothing else is placed.
constexpr std::uint32_t address = 0x80000F00;

enum state : std::uint32_t {
    not_started = 0,  // as the test leaves it
    printing = 1,     // console_printf has been called and has not returned
    returned = 2,     // console_printf returned; result holds its value
    no_such_case = 3, // the index lies beyond the image's table
};

struct mailbox {
    std::uint32_t case_index;   // written by the test
    std::uint32_t state;        // the rest by the image
    std::uint32_t result;       // console_printf's result, once returned
    std::uint32_t halt_address; // the fatal stop's endless loop
    std::uint32_t done_address; // the image's own loop after a returned case
};

static_assert(sizeof(mailbox) == 5 * sizeof(std::uint32_t));
static_assert(offsetof(mailbox, done_address) == 16);

} // namespace format_mailbox
