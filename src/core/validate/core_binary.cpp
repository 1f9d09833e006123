/*
 * Finds the core executable and explains why a file could not run as one. core_executable_path
 * checks the name first and then asks core_executable_dir for the folder, which comes from the
 * provider if one is set and otherwise from the program's own location. core_file_problem works
 * separately on a given path: it checks file type, then leading bytes, then permission, and
 * returns the first problem it meets. The provider is shared, changeable state guarded by a mutex;
 * the program's own ELF target is read once and kept.
 */
#include "src/core/validate/core_binary.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "libs/codec/outside_text.hpp"
#include "libs/codec/text.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::validate {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;
CoreDirProvider g_provider;

Result<fs::path> program_dir() {
    std::error_code ec;
    // The link gives the executable's real location, whatever the working directory or the name it
    // was started by.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(Failure::from_error_code(ec).context("failed to find the program's own executable"));
    return exe.parent_path();
}

// The bytes of an ELF header that say which machine runs the image: class
// (32 or 64 bit), byte order and machine number.
struct ElfTarget {
    std::uint8_t elf_class = 0;
    std::uint8_t data = 0;
    std::uint16_t machine = 0;
    // The machine number alone is not enough: 243 covers both 32-bit and 64-bit RISC-V, which
    // differ in the class.
    friend bool operator==(const ElfTarget&, const ElfTarget&) = default;
};

constexpr std::size_t kHeadBytes = 20;  // through e_machine

// Needs all 20 bytes, so a file cut off inside them counts as no ELF image. Bytes 18 and 19 of b7
// 00 in a little-endian image give 183; 00 16 in a big-endian one gives 22.
std::optional<ElfTarget> elf_target(const std::array<unsigned char, kHeadBytes>& head, std::size_t size) {
    if (size < kHeadBytes || head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' || head[3] != 'F')
        return std::nullopt;
    ElfTarget t;
    t.elf_class = head[4];
    t.data = head[5];
    // e_machine in the image's own byte order (1: little endian).
    t.machine = t.data == 1 ? static_cast<std::uint16_t>(head[18] | (head[19] << 8))
                            : static_cast<std::uint16_t>((head[18] << 8) | head[19]);
    return t;
}

// Reads the first bytes; nothing when the file cannot be opened for reading.
std::optional<std::size_t> read_head(const fs::path& path, std::array<unsigned char, kHeadBytes>& head) {
    // The path may have been replaced since it was examined: O_NONBLOCK keeps the open of a FIFO
    // without a writer from hanging, and O_NOCTTY keeps a terminal from becoming the controlling
    // one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::size_t got = 0;
    while (got < head.size()) {
        ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file or an error ends the loop with what was read so far, so an empty file gives
        // 0, not nullopt.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got;
}

// The machine this program itself runs as.
std::optional<ElfTarget> own_target() {
    // Computed on the first call and kept for the life of the process, a failed read included.
    static const std::optional<ElfTarget> own = [] {
        std::array<unsigned char, kHeadBytes> head{};
        auto size = read_head("/proc/self/exe", head);
        return size ? elf_target(head, *size) : std::nullopt;
    }();
    return own;
}

std::string describe_target(const ElfTarget& t) {
    std::string machine;
    switch (t.machine) {
        case 3:
            machine = "i386";
            break;
        case 8:
            machine = "mips";
            break;
        case 20:
            machine = "powerpc";
            break;
        case 21:
            machine = "powerpc64";
            break;
        case 22:
            machine = "s390x";
            break;
        case 40:
            machine = "arm";
            break;
        case 62:
            machine = "x86_64";
            break;
        case 183:
            machine = "aarch64";
            break;
        case 243:
            machine = "riscv";
            break;
        case 258:
            machine = "loongarch";
            break;
        default:
            machine = fmt::format("machine {}", t.machine);
    }
    return fmt::format("{}, {}", machine,
                       t.elf_class == 1   ? "32-bit"
                       : t.elf_class == 2 ? "64-bit"
                                          : "unknown class");
}

bool archive_magic(const std::array<unsigned char, kHeadBytes>& head, std::size_t size) {
    auto starts = [&](std::initializer_list<unsigned char> magic) {
        // The callers' head is zero past size, so without this test a file of just the first five
        // xz bytes would also match the closing zero.
        if (size < magic.size()) return false;
        std::size_t i = 0;
        for (unsigned char b : magic)
            if (head[i++] != b) return false;
        return true;
    };
    return starts({0x1f, 0x8b}) ||                      // gzip
           starts({'P', 'K', 0x03, 0x04}) ||            // zip
           starts({0xfd, '7', 'z', 'X', 'Z', 0x00}) ||  // xz
           starts({'B', 'Z', 'h'}) ||                   // bzip2
           starts({0x28, 0xb5, 0x2f, 0xfd});            // zstd
}

// The shell command that makes the file executable, its path quoted for
// the shell. A path holding controls (a line end, a terminal escape) is
// written escaped instead: no longer a command to paste, but no forged line.
std::string chmod_command(const fs::path& path) {
    std::string quoted = codec::shell_single_quoted(path.string());
    std::string without_backslashes = quoted;
    // Quoting turns it's into 'it'\''s', and the backslash it adds must not by itself cause
    // escaping. The check therefore looks at a copy without backslashes, while the command keeps
    // them.
    std::erase(without_backslashes, '\\');
    if (!codec::outside_text_is_plain(without_backslashes)) quoted = codec::escape_outside_text(quoted);
    return "chmod +x " + quoted;
}

}  // namespace

std::string missing_core_message(const fs::path& expected) {
    return fmt::format("no core executable at {}: put a mihomo release binary there as an executable file",
                       files::quote_path(expected));
}

std::optional<std::string> core_file_problem(const fs::path& path) {
    struct stat st {};
    // stat follows links, so a link to a regular file passes, while a dangling link or a folder is
    // reported as missing.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return missing_core_message(path);
    const std::string shown = files::quote_path(path);
    std::array<unsigned char, kHeadBytes> head{};
    if (auto size = read_head(path, head)) {
        if (auto target = elf_target(head, *size)) {
            auto own = own_target();
            // If this program's own header could not be read there is nothing to compare with, and
            // the machine test is skipped.
            if (own && *target != *own) {
                return fmt::format(
                    "the core file {} is a program for another machine ({}; this one runs {}): put the "
                    "mihomo release binary built for this machine there",
                    shown, describe_target(*target), describe_target(*own));
            }
        } else if (!(*size >= 2 && head[0] == '#' && head[1] == '!')) {
            return fmt::format(
                "the core file {} is not a program ({}): put the unpacked mihomo release binary there", shown,
                archive_magic(head, *size) ? "it is a compressed archive, not unpacked"
                                           : "it begins with neither an ELF header nor \"#!\"");
        }
    }
    if (::access(path.c_str(), X_OK) != 0) {
        // With no execute bit at all, chmod is the cure. If some bit is set and access still
        // fails, as on a noexec mount, adding bits would not help, so the other message is used.
        if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
            return fmt::format("the core file {} is not executable; make it so with: {}", shown,
                               chmod_command(path));
        }
        return fmt::format(
            "the core file {} may not be run by this account (its folder's file system or its owner forbids "
            "it): put the core where this account may run it",
            shown);
    }
    return std::nullopt;
}

bool is_known_core_name(std::string_view name) {
    return name == kStableCoreName || name == kAlphaCoreName;
}

void set_core_dir_provider(CoreDirProvider provider) {
    std::lock_guard lock(g_mutex);
    g_provider = std::move(provider);
}

Result<fs::path> core_executable_dir() {
    CoreDirProvider provider;
    {
        // The provider is copied under the lock and called after its release, so a slow one holds
        // up no other caller and one that calls set_core_dir_provider does not deadlock.
        std::lock_guard lock(g_mutex);
        provider = g_provider;
    }
    if (provider) return provider();
    return program_dir();
}

Result<fs::path> core_executable_path(std::string_view core_name) {
    // Must come before the join below: an absolute name such as /bin/sh would replace the folder
    // entirely, and ../bin/sh would climb out of it.
    if (!is_known_core_name(core_name)) {
        // The name comes from the settings file, which a restored archive
        // may have written: escaped as every other party's text is.
        return fail(fmt::format("unknown core {}", codec::quote_outside_text(core_name)));
    }
    auto dir = core_executable_dir();
    if (!dir) return fail(std::move(dir.error()));
    // On this platform the executables carry no extension.
    return *dir / fs::path(core_name);
}

}  // namespace norvane::validate
