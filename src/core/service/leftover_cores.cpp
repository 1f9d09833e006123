#include "src/core/service/leftover_cores.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "libs/random/random.hpp"
#include "src/core/service/core_processes.hpp"
#include "src/core/validate/core_binary.hpp"
#include "src/platform/process.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::service {

namespace {

namespace fs = std::filesystem;

// After SIGKILL a process ends at once unless the system holds it in a call.
constexpr auto kKilledWait = std::chrono::seconds(2);

// The command line names `home` with its one data-folder flag, written as
// the program writes it ("-d", then the absolute folder): a second spelling
// of the flag (which the core would take over the first) or any other form
// leaves the core's folder in doubt.
bool names_data_folder(const std::vector<std::string>& args, const fs::path& home) {
    std::optional<fs::path> named;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!is_data_folder_flag(args[i])) continue;
        if (named || args[i] != "-d" || i + 1 >= args.size()) return false;
        named = fs::path(args[i + 1]);
    }
    return named && named->is_absolute() && normal_data_folder(*named) == normal_data_folder(home);
}

// The processes of `core`'s own group (the one it was started in, whose id
// is its own) but the core, each held and seen in that group while the core
// ran: the group's id was the core's then, so none is another group's
// process. Nothing when the core has ended meanwhile.
std::vector<platform::HeldProcess> group_members(const platform::HeldProcess& core, uid_t uid) {
    if (core.ended()) return {};
    auto members = platform::hold_group_members(core.pid(), uid);
    if (core.ended()) members.clear();
    return members;
}

// This program image's mark: random, made once per image.
const std::optional<std::string>& image_mark() {
    static const std::optional<std::string> mark = []() -> std::optional<std::string> {
        std::uint8_t bytes[16];
        if (!random::secure_random_bytes(bytes)) return std::nullopt;
        std::string hex;
        for (auto b : bytes) hex += fmt::format("{:02x}", b);
        return hex;
    }();
    return mark;
}

// The program a core's variable names, when it has ended: its process has,
// or that process runs on as this one in a later image (restarted in
// place). A value without a mark (written before there were marks) is told
// by the process alone.
std::optional<platform::ProcessStamp> ended_program(std::string_view value) {
    std::optional<std::string_view> mark;
    std::size_t spaces = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == ' ' && ++spaces == 3) {
            mark = value.substr(i + 1);
            value = value.substr(0, i);
            break;
        }
    }
    auto stamp = platform::parse_process_stamp(value);
    if (!stamp || (mark && (mark->empty() || mark->find(' ') != std::string_view::npos))) return std::nullopt;
    if (platform::process_stamp_ended(*stamp)) return stamp;
    auto self = platform::this_process_stamp();
    if (mark && self && *self == *stamp && image_mark() && *mark != *image_mark()) return stamp;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> core_program_stamp() {
    auto stamp = platform::this_process_stamp();
    if (!stamp || !image_mark()) return std::nullopt;
    return platform::render_process_stamp(*stamp) + " " + *image_mark();
}

Result<OwnCoreIdentity> OwnCoreIdentity::current() {
    OwnCoreIdentity identity;
    identity.uid = ::geteuid();
    auto home = dirs::app_home_dir();
    if (!home) return fail(std::move(home.error()));
    identity.home = *home;
    for (auto name : {validate::kStableCoreName, validate::kAlphaCoreName}) {
        auto path = validate::core_executable_path(name);
        if (!path) continue;
        if (auto file = platform::file_identity(*path)) identity.executables.push_back(*file);
    }
    return identity;
}

std::vector<LeftoverCore> find_leftover_cores(const OwnCoreIdentity& identity) {
    std::vector<LeftoverCore> found;
    std::vector<pid_t> groups;
    if (identity.executables.empty()) return found;
    const pid_t self = ::getpid();
    for (pid_t pid : platform::running_process_ids()) {
        if (pid == self || platform::real_account_of(pid) != identity.uid) continue;
        auto held = platform::HeldProcess::hold(pid);
        if (!held) continue;
        // What the system keeps of the process, never what it says of itself
        // (its name), is what tells: its accounts, the file it runs, its
        // command line and environment as it was started.
        auto accounts = held->accounts();
        if (!accounts || !accounts->all(identity.uid)) continue;
        auto executable = held->executable();
        if (!executable || std::ranges::find(identity.executables, *executable) == identity.executables.end())
            continue;
        auto args = held->arguments();
        if (!args || !names_data_folder(*args, identity.home)) continue;
        auto program = held->environment_value(kCoreProgramVariable);
        if (!program || !*program) continue;
        auto stamp = ended_program(**program);
        // A program that still runs (or cannot be looked at) keeps its core.
        if (!stamp) continue;
        auto group = held->process_group();
        // Still running after all was read: it was this process that was read.
        if (!group || held->ended()) continue;
        found.push_back(LeftoverCore{std::move(*held), std::move(*stamp)});
        groups.push_back(*group);
    }
    // A copy a core forked of itself (a helper) that stayed in that core's
    // group is ended with the group; one that left it (into a session of
    // its own, as a daemon does) is a leftover of its own, or it would
    // outlive the core's end and the start would refuse beside it.
    std::vector<bool> with_group(found.size(), false);
    for (std::size_t i = 0; i < found.size(); ++i)
        with_group[i] =
            groups[i] != found[i].process.pid() && std::ranges::any_of(found, [&](const LeftoverCore& other) {
                return other.process.pid() == groups[i];
            });
    std::vector<LeftoverCore> cores;
    for (std::size_t i = 0; i < found.size(); ++i)
        if (!with_group[i]) cores.push_back(std::move(found[i]));
    return cores;
}

LeftoverEnd end_leftover_core(const LeftoverCore& core, std::chrono::steady_clock::duration wait) {
    LeftoverEnd end;
    const uid_t uid = ::geteuid();
    auto members = group_members(core.process, uid);
    end.group_members = members.size();
    // Once each, as a stop asks: a second SIGTERM is many a program's word
    // to skip its clean-up.
    (void)core.process.signal(SIGTERM);
    for (const auto& member : members) (void)member.signal(SIGTERM);
    if (core.process.wait_ended(wait)) {
        end.ended = true;
    } else {
        // What it started meanwhile goes with it.
        for (auto& member : group_members(core.process, uid)) members.push_back(std::move(member));
        (void)core.process.signal(SIGKILL);
        end.killed = true;
        end.ended = core.process.wait_ended(kKilledWait);
    }
    for (const auto& member : members)
        if (!member.ended()) (void)member.signal(SIGKILL);
    // A killed process runs on until the system has ended it, and a helper
    // the core forked of itself still counts as a core of this data folder
    // to the start that comes next, which would refuse beside it.
    platform::wait_all_ended(members, kKilledWait);
    return end;
}

}  // namespace norvane::service
