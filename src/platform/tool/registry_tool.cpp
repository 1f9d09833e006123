// norvane-registry: reads and changes the per-user registry store.
//   set <key> <name> sz <text> | dword <number> | multi_sz <text>...
//   get <key> <name>
//   delete <key> <name>
//   ras-entries <name>...
//   fault <call> <code> [times [skip]]
//   log
// Keys are current-user paths, e.g.
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Internet Settings".

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "src/platform/internet_settings.hpp"
#include "src/platform/registry.hpp"

namespace {

using namespace norvane;
using namespace norvane::platform;

// Goes to stderr so that stdout carries only command results, and gives 2 so that a script can
// tell a malformed call from an operation that failed, which ends with 1.
int usage() {
    std::fputs(
        "usage: norvane-registry set <key> <name> sz <text> | dword <n> | multi_sz <text>...\n"
        "       norvane-registry get|delete <key> <name>\n"
        "       norvane-registry ras-entries <name>...\n"
        "       norvane-registry fault <call> <code> [times [skip]]\n"
        "       norvane-registry log\n",
        stderr);
    return 2;
}

// Takes decimal digits only and must use up the whole text: "12x" stops at the x and is refused,
// as are an empty text, a sign and a value above 4294967295.
bool parse_number(std::string_view text, std::uint32_t& out) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && ptr == text.data() + text.size();
}

int report(const Status& status) {
    if (status) return 0;
    std::fprintf(stderr, "norvane-registry: %s\n", status.error().render().c_str());
    return 1;
}

// Picks the command by name and argument count; what fits no branch, such as "get" without a name,
// falls through to the usage text at the end.
int run(const std::vector<std::string>& args) {
    if (args.empty()) return usage();
    const std::string& cmd = args[0];
    auto hive = registry::Hive::CurrentUser;
    if (cmd == "set" && args.size() >= 5) {
        registry::RawValue value;
        if (args[3] == "sz" && args.size() == 5) {
            value = {registry::ValueType::Sz, args[4]};
        } else if (args[3] == "dword" && args.size() == 5) {
            std::uint32_t n = 0;
            if (!parse_number(args[4], n)) return usage();
            return report(registry::set_value(hive, args[1], args[2], n));
        } else if (args[3] == "multi_sz") {
            value.type = registry::ValueType::MultiSz;
            // Each text gets its own NUL and one more closes the list, so a and b are stored as a,
            // NUL, b, NUL, NUL.
            for (std::size_t i = 4; i < args.size(); ++i) {
                value.data += args[i];
                value.data += '\0';
            }
            value.data += '\0';
        } else {
            return usage();
        }
        return report(registry::set_raw_value(hive, args[1], args[2], value));
    }
    if (cmd == "get" && args.size() == 3) {
        auto value = registry::get_raw_value(hive, args[1], args[2]);
        if (!value) return report(std::unexpected(value.error()));
        // The outer result stands for a failed read, the inner one for an absent value; absence
        // prints nothing and shows only as exit code 1.
        if (!*value) return 1;
        // Works on a copy in which NULs become line breaks, so the texts of a list print one per
        // line.
        std::string data = (*value)->data;
        for (char& c : data)
            if (c == '\0') c = '\n';
        fmt::print("{}\t{}\n", static_cast<std::uint32_t>((*value)->type), data);
        return 0;
    }
    if (cmd == "delete" && args.size() == 3) return report(registry::delete_value(hive, args[1], args[2]));
    // No names at all is accepted too and passes on an empty list.
    if (cmd == "ras-entries") {
        return report(
            internet_settings::set_ras_entries(std::vector<std::string>(args.begin() + 1, args.end())));
    }
    if (cmd == "fault" && args.size() >= 3 && args.size() <= 5) {
        std::uint32_t code = 0, times = 0, skip = 0;
        // The size checks run before each optional argument is indexed; an omitted times or skip
        // is passed on as 0.
        if (!parse_number(args[2], code) || (args.size() >= 4 && !parse_number(args[3], times)) ||
            (args.size() == 5 && !parse_number(args[4], skip)))
            return usage();
        return report(internet_settings::inject_fault(args[1], code, times, skip));
    }
    if (cmd == "log" && args.size() == 1) {
        auto lines = internet_settings::read_write_log();
        if (!lines) return report(std::unexpected(lines.error()));
        for (const auto& line : *lines) fmt::print("{}\n", line);
        return 0;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
