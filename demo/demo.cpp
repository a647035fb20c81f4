// The demo kernel's report: entry address, the boot registers, sp, and a
// checksum of its own bytes, on the same console UART the loader used.
#include <cstdint>

extern "C" const std::uint8_t demo_start[];
extern "C" const std::uint8_t demo_end[];

namespace {

constexpr std::uint32_t uart_thr = 0xBE000C00;
constexpr std::uint32_t uart_lsr = 0xBE000C14;
constexpr std::uint32_t lsr_temt = 1u << 6;

constexpr std::uint32_t fnv_offset = 2166136261u;
constexpr std::uint32_t fnv_prime = 16777619u;

void put(char c)
{
    auto lsr = reinterpret_cast<volatile std::uint32_t*>(uart_lsr);
    auto thr = reinterpret_cast<volatile std::uint32_t*>(uart_thr);
    while ((*lsr & lsr_temt) == 0) {
    }
    *thr = static_cast<std::uint32_t>(static_cast<unsigned char>(c));
    while ((*lsr & lsr_temt) == 0) {
    }
}

void puts(const char* s)
{
    for (; *s != 0; ++s) {
        put(*s);
        if (*s == '\n') {
            put('\r');
        }
    }
}

void put_hex(std::uint32_t value)
{
    for (int shift = 28; shift >= 0; shift -= 4) {
        const std::uint32_t digit = (value >> shift) & 0xF;
        put(static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10));
    }
}

void field(const char* name, std::uint32_t value)
{
    puts(name);
    put_hex(value);
}

} // namespace

extern "C" void demo_main(std::uint32_t a0, std::uint32_t a1, std::uint32_t a2, std::uint32_t a3,
                          std::uint32_t entry, std::uint32_t sp)
{
    // FNV-1a over the demo's own bytes, so a test can check every byte that
    // the loader unpacked against the file it was built from.
    std::uint32_t sum = fnv_offset;
    for (const std::uint8_t* p = demo_start; p != demo_end; ++p) {
        sum = (sum ^ *p) * fnv_prime;
    }

    field("Kestrin demo kernel entered at ", entry);
    field("\na0 ", a0);
    field(" a1 ", a1);
    field(" a2 ", a2);
    field(" a3 ", a3);
    field(" sp ", sp);
    field("\nchecksum ", sum);
    field(" over bytes ", static_cast<std::uint32_t>(demo_end - demo_start));
    puts("\nDemo kernel done, halting.\n");
}
