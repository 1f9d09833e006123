/*
 * Checks the os-release parser on quoted, bare, commented-out and empty text, then uses one
 * hand-built platform record to check the diagnostic text, the uptime, a running-mode change and
 * the architecture names.
 */
#include "libs/sysinfo/sysinfo.hpp"

#include <gtest/gtest.h>

namespace norvane::sysinfo {
namespace {

TEST(OsRelease, ReadsNameAndVersionQuotedOrNot) {
    struct Case {
        std::string text;
        std::string name;
        std::string version;
    };
    // In the third row the commented NAME line must be passed over, and backslash escapes are
    // undone within single quotes too.
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION=\"12 "
         "(bookworm)\"\n",
         "Debian GNU/Linux", "12 (bookworm)"},
        {"NAME=Arch\nID=arch\n", "Arch", "Null"},
        {"# NAME=no\nNAME='A \\\"b\\\"'\n", "A \"b\"", "Null"},
        {"", "Null", "Null"},
    };
    for (const auto& c : cases) {
        auto r = parse_os_release(c.text);
        EXPECT_EQ(r.name, c.name) << c.text;
        EXPECT_EQ(r.version, c.version) << c.text;
    }
}

TEST(Platform, DiagnosticTextAndUptime) {
    Platform p{"Debian GNU/Linux", "12", "6.1.0", "x86_64", "2.5.10", "NotRunning", {}, false};
    EXPECT_EQ(diagnostic_text(p),
              "System Name: Debian GNU/Linux\nSystem Version: 12\nSystem kernel Version: 6.1.0\nSystem Arch: "
              "x86_64\nPallow Version: 2.5.10\nRunning Mode: NotRunning\nIs Admin: false");
    auto start = std::chrono::steady_clock::now();
    p.start_time = start;
    PlatformState state(p);
    // 1,999,999 microseconds are cut down to 1999 ms, not rounded up to 2000.
    EXPECT_EQ(state.uptime_ms(start + std::chrono::microseconds(1999'999)), 1999u);
    // A time before the start gives 0, where an unsigned result could otherwise wrap to a huge
    // number.
    EXPECT_EQ(state.uptime_ms(start - std::chrono::seconds(1)), 0u);
    state.set_running_mode("Sidecar");
    EXPECT_EQ(state.copy().running_mode, "Sidecar");
    EXPECT_EQ(arch_name("aarch64"), "arm64");
    EXPECT_EQ(arch_name("riscv64"), "riscv64");
}

}  // namespace
}  // namespace norvane::sysinfo
