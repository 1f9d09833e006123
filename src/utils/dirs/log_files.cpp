#include "src/utils/dirs/log_files.hpp"

#include "libs/codec/utf8.hpp"

#include <charconv>
#include <ctime>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "libs/logging/log.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::dirs {

namespace fs = std::filesystem;
namespace chr = std::chrono;

namespace {

std::tm local_tm(chr::system_clock::time_point t) {
    std::time_t tt = chr::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    return tm;
}

// Local wall-clock time as seconds since 1970-01-01 00:00 of the same wall
// clock, so that differences count calendar days and ignore clock changes.
std::int64_t wall_seconds(const std::tm& tm) {
    auto days = chr::sys_days(chr::year(tm.tm_year + 1900) / (tm.tm_mon + 1) / tm.tm_mday);
    return std::int64_t{days.time_since_epoch().count()} * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 +
           tm.tm_sec;
}

bool same_wall_time(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
           a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// How many instants show this local wall-clock time: 1 normally, 0 inside a
// skipped hour, 2 inside a repeated one.
std::size_t instants_of_local_time(const std::tm& wall) {
    std::set<std::time_t> found;
    for (int dst : {0, 1}) {
        std::tm probe = wall;
        probe.tm_isdst = dst;
        std::time_t t = std::mktime(&probe);
        std::tm back{};
        if (::localtime_r(&t, &back) != nullptr && same_wall_time(back, wall)) found.insert(t);
    }
    return found.size();
}

// Integer parsing with the usual texts: an optional leading sign ("-" only
// for signed types), then decimal digits.
template <class Int>
Result<Int> parse_integer(std::string_view text) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    bool negative = false;
    if (text.front() == '+' || (std::numeric_limits<Int>::is_signed && text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return fail("invalid digit found in string");
    for (char c : text)
        if (c < '0' || c > '9') return fail("invalid digit found in string");
    std::int64_t magnitude_limit = negative ? -std::int64_t{std::numeric_limits<Int>::min()}
                                            : std::int64_t{std::numeric_limits<Int>::max()};
    std::uint64_t value = 0;
    auto [_, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || value > static_cast<std::uint64_t>(magnitude_limit)) {
        return fail(negative ? "number too small to fit in target type"
                             : "number too large to fit in target type");
    }
    return static_cast<Int>(negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value));
}

std::vector<std::string_view> split_dashes(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = s.find('-', start);
        pieces.push_back(
            s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
        if (pos == std::string_view::npos) return pieces;
        start = pos + 1;
    }
}

}  // namespace

Result<fs::path> log_snapshot_path(const fs::path& log_file) {
    if (log_file.empty() || !log_file.has_relative_path()) return fail("Invalid log path");
    const fs::path dir = log_file.parent_path() / "temp";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return fail(
            fmt::format("failed to create log snapshot directory {}: {}", dir.string(), ec.message()));

    const std::string stem = log_file.filename().stem().string();
    char stamp[32];
    std::tm now = local_tm(chr::system_clock::now());
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &now);
    const fs::path target = dir / fmt::format("{}_{}.log", stem, stamp);
    fs::copy_file(log_file, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        return fail(fmt::format("failed to copy log snapshot from {} to {}: {}", log_file.string(),
                                target.string(), ec.message()));
    }
    return target;
}

Status expire_log_file_at(const fs::path& file, std::int64_t retention_days,
                          chr::system_clock::time_point now) {
    std::string name = file.filename().string();
    if (!codec::is_valid_utf8(name)) name.clear();
    std::string_view view(name);
    if (!view.ends_with(".log")) return {};

    auto pieces = split_dashes(view.substr(0, view.size() - 4));
    if (pieces.size() != 4) return fail("invalid time str");
    auto year = parse_integer<std::int32_t>(pieces[0]);
    if (!year) return fail(year.error());
    auto month = parse_integer<std::uint32_t>(pieces[1]);
    if (!month) return fail(month.error());
    auto day = parse_integer<std::uint32_t>(pieces[2]);
    if (!day) return fail(day.error());

    // std::chrono keeps years within +-32767 and days in one byte: check the
    // ranges before building the date.
    if (*year < -32767 || *year > 32767 || *month < 1 || *month > 12 || *day < 1 || *day > 31) {
        return fail("invalid time str");
    }
    chr::year_month_day date{chr::year(*year), chr::month(*month), chr::day(*day)};
    if (!date.ok()) return fail("invalid time str");

    std::tm midnight{};
    midnight.tm_year = *year - 1900;
    midnight.tm_mon = static_cast<int>(*month) - 1;
    midnight.tm_mday = static_cast<int>(*day);
    if (instants_of_local_time(midnight) != 1) return fail("invalid local datetime");

    std::int64_t age_seconds = wall_seconds(local_tm(now)) - wall_seconds(midnight);
    std::int64_t age_days = age_seconds / 86400;  // truncated toward zero
    if (age_days > retention_days) {
        std::error_code ignored;
        fs::remove(file, ignored);
        NV_LOG_DEBUG(Setup, "delete log file: {}", name);
    }
    return {};
}

runtime::Task<Status> delete_expired_log_file(fs::directory_entry entry, std::int64_t retention_days) {
    // The blocking job sees the path through a pointer into this frame, which
    // lives until the job is done: with GCC 12 a job that owns memory is
    // destroyed twice by run_blocking, and the task is kept in a named local
    // for the same reason.
    const fs::path file = entry.path();
    const fs::path* file_ref = &file;
    auto step = runtime::run_blocking([file_ref, retention_days] {
        return expire_log_file_at(*file_ref, retention_days, chr::system_clock::now());
    });
    Status result = co_await std::move(step);
    co_return result;
}

}  // namespace norvane::dirs
