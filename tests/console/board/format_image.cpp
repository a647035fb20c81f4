// The format-case image for the emulated board: runs one case of the shared
// table through console_printf, cross-compiled with the image's own flags,
// and reports through the mailbox. One case per boot, since a case that
// ends in the fatal stop never returns.
#include <cstdint>

#include "boot/hw.h"
#include "console/console.h"
#include "tests/console/board/mailbox.h"
#include "tests/console/format_cases.h"

extern "C" void format_image_done(); // start.S
extern "C" void format_image_main();

namespace {

constexpr std::uint32_t case_count = sizeof(format_cases::cases) / sizeof(format_cases::cases[0]);

std::uint32_t address_of(const void* p)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

std::uint32_t word_for(const format_cases::argument& a)
{
    if (a.is_string) {
        return address_of(format_cases::strings[a.value]);
    }
    return a.value;
}

} // namespace

extern "C" void format_image_main()
{
    volatile format_mailbox::mailbox& box =
        *reinterpret_cast<volatile format_mailbox::mailbox*>(format_mailbox::address);
    box.halt_address = address_of(reinterpret_cast<const void*>(&halt));
    box.done_address = address_of(reinterpret_cast<const void*>(&format_image_done));

    const std::uint32_t index = box.case_index;
    if (index >= case_count) {
        box.state = format_mailbox::no_such_case;
        return;
    }
    const format_cases::format_case& c = format_cases::cases[index];
    const format_cases::argument* a = c.arguments;
    box.state = format_mailbox::printing;
    // Every argument is one word in the varargs, as the loader's own messages
    // pass them; the words that a case does not use are zero.
    const std::int32_t result =
        console_printf(c.format, word_for(a[0]), word_for(a[1]), word_for(a[2]), word_for(a[3]),
                       word_for(a[4]), word_for(a[5]), word_for(a[6]), word_for(a[7]));
    box.result = static_cast<std::uint32_t>(result);
    box.state = format_mailbox::returned;
}
