/*
 * Loads and stores the update preferences as JSON. Reading goes from the file through
 * parse_update_prefs to the strict read_update_prefs_text, whose refusals become a warning and an
 * all-absent record. Saving writes a temporary file and renames it over the target.
 * write_update_prefs joins both halves under the lock, so that two changes in this process cannot
 * overwrite each other's fields.
 */
#include "src/core/updater/prefs.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "libs/logging/log.hpp"
#include "src/core/updater/json_record.hpp"
#include "src/core/updater/manifest.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::updater {

namespace {

using json = nlohmann::json;
using json_record::Place;

// Every field may be missing or null, which leaves it absent.
constexpr json_record::FieldSpec kPrefsFields[] = {{"line", false},
                                                   {"device_id", false},
                                                   {"last_pub_date", false},
                                                   {"lines", false},
                                                   {"lines_issued", false}};

Status read_optional_text(const json& v, const Place& place, std::optional<std::string>& out) {
    if (v.is_null()) return {};
    std::string text;
    if (auto ok = json_record::read_string(v, place, text); !ok) return ok;
    out = std::move(text);
    return {};
}

// The index is a position in kPrefsFields, so the cases must follow the order of that table: index
// 1 there is "device_id" and is stored in prefs.device_id here.
Status read_member(std::size_t index, const json& v, const Place& place, UpdatePrefs& prefs) {
    switch (index) {
        case 0:
            return read_optional_text(v, place, prefs.line);
        case 1:
            return read_optional_text(v, place, prefs.device_id);
        case 2:
            return read_optional_text(v, place, prefs.last_pub_date);
        case 3: {
            if (v.is_null()) return {};
            // Read into a local list first, so a refused entry leaves prefs.lines as it was.
            std::vector<UpdateLine> lines;
            if (auto ok = read_update_lines(v, place, lines); !ok) return ok;
            prefs.lines = std::move(lines);
            return {};
        }
        default:
            return read_optional_text(v, place, prefs.lines_issued);
    }
}

}  // namespace

std::mutex& update_prefs_lock() {
    static std::mutex lock;
    return lock;
}

Result<UpdatePrefs> read_update_prefs_text(std::string_view text) {
    auto doc = json_record::Document::parse(text);
    if (!doc) return fail("the file is not JSON");
    UpdatePrefs prefs;
    // The record may also be an array, matched by position: in ["auto", 3] the 3 has index 1 and
    // is refused as a device_id that is no string.
    auto read = json_record::read_record(
        doc->value(), doc->root(), "Prefs", kPrefsFields,
        [&](std::size_t i, const json& v, const Place& place) { return read_member(i, v, place, prefs); },
        json_record::LongArray::RecordLength);
    if (!read) return fail(std::move(read.error()));
    return prefs;
}

UpdatePrefs parse_update_prefs(std::string_view text) {
    auto prefs = read_update_prefs_text(text);
    if (!prefs) {
        NV_LOG_WARN(System, "{} is ignored: {}", kUpdatePrefsFile, prefs.error().render());
        return {};
    }
    return std::move(*prefs);
}

UpdatePrefs read_update_prefs() {
    auto home = dirs::app_home_dir();
    if (!home) return {};
    std::ifstream in(*home / kUpdatePrefsFile, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) return {};
    return parse_update_prefs(text.str());
}

Status save_update_prefs_file(const UpdatePrefs& prefs) {
    auto home = dirs::app_home_dir();
    if (!home) return fail(std::move(home.error()));
    auto target = *home / kUpdatePrefsFile;
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec)
        return fail(
            Failure::from_error_code(ec).context("failed to create " + target.parent_path().string()));
    std::string text = config::serialize_update_prefs_json(prefs);
    // The temporary file lies beside the target because a rename replaces a file in one step only
    // within one file system. The += appends to the file name, where /= would add a path
    // component.
    auto temp = target;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return fail(Failure::from_errno(errno).context("failed to write " + temp.string()));
        out << text;
        // Closing flushes the buffered text, so a full disk may show up only here; the check has
        // to follow the close and precede the rename, or a short file could replace the good one.
        out.close();
        if (!out) return fail(Failure::from_errno(errno).context("failed to write " + temp.string()));
    }
    std::filesystem::rename(temp, target, ec);
    if (ec) return fail(Failure::from_error_code(ec).context("failed to replace " + target.string()));
    return {};
}

Status write_update_prefs(std::vector<UpdateLine> lines, std::string issued) {
    // Taken before the read and held until the save has returned. The mutex is not recursive, so a
    // caller that already holds it must not call this function.
    std::lock_guard lock(update_prefs_lock());
    UpdatePrefs prefs = read_update_prefs();
    prefs.lines = std::move(lines);
    prefs.lines_issued = std::move(issued);
    return save_update_prefs_file(prefs);
}

std::string read_selected_update_line() {
    return read_update_prefs().line.value_or("auto");
}

}  // namespace norvane::updater
