#include "src/core/updater/prefs.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "libs/codec/json_position.hpp"
#include "libs/logging/log.hpp"
#include "libs/values/failure_text.hpp"
#include "libs/values/json.hpp"
#include "src/core/updater/manifest.hpp"
#include "src/utils/dirs/dirs.hpp"

namespace norvane::updater {

namespace {

using json = nlohmann::json;

Status read_optional_text(const json& v, std::optional<std::string>& out) {
    if (v.is_null()) return {};
    if (!v.is_string())
        return fail(values::invalid_type(values::describe_json_value(v), "a string"));
    out = v.get<std::string>();
    return {};
}

Status read_optional_lines(const json& v, std::optional<std::vector<UpdateLine>>& out) {
    if (v.is_null()) return {};
    auto lines = read_update_lines(v);
    if (!lines) return fail(std::move(lines.error()));
    out = std::move(*lines);
    return {};
}

constexpr const char* kKeys[] = {"line", "device_id", "last_pub_date", "lines", "lines_issued"};

Status read_member(std::size_t index, const json& v, UpdatePrefs& prefs) {
    switch (index) {
        case 0:
            return read_optional_text(v, prefs.line);
        case 1:
            return read_optional_text(v, prefs.device_id);
        case 2:
            return read_optional_text(v, prefs.last_pub_date);
        case 3:
            return read_optional_lines(v, prefs.lines);
        default:
            return read_optional_text(v, prefs.lines_issued);
    }
}

}  // namespace

std::mutex& update_prefs_lock() {
    static std::mutex lock;
    return lock;
}

Result<UpdatePrefs> read_update_prefs_text(std::string_view text) {
    json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded()) return fail("the file is not JSON");
    // The record is read from the whole document: a rejection tells the place
    // where the reader stood then, the end of the value.
    std::size_t end = text.find_last_not_of(" \t\r\n");
    const std::string at = codec::json_position_after(text, end == std::string_view::npos ? 0 : end + 1);
    auto rejected = [&](Failure why) { return fail(Failure(why.render() + at)); };
    UpdatePrefs prefs;
    if (doc.is_object()) {
        for (std::size_t i = 0; i < std::size(kKeys); ++i) {
            auto it = doc.find(kKeys[i]);
            if (it == doc.end()) continue;
            if (auto ok = read_member(i, *it, prefs); !ok) return rejected(std::move(ok.error()));
        }
        return prefs;
    }
    if (doc.is_array()) {
        if (doc.size() > std::size(kKeys))
            return rejected(values::invalid_length(doc.size(), "struct Prefs with 5 elements"));
        for (std::size_t i = 0; i < doc.size(); ++i)
            if (auto ok = read_member(i, doc[i], prefs); !ok) return rejected(std::move(ok.error()));
        return prefs;
    }
    return rejected(values::invalid_type(values::describe_json_value(doc), "struct Prefs"));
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
    auto temp = target;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return fail(Failure::from_errno(errno).context("failed to write " + temp.string()));
        out << text;
        out.close();
        if (!out) return fail(Failure::from_errno(errno).context("failed to write " + temp.string()));
    }
    std::filesystem::rename(temp, target, ec);
    if (ec) return fail(Failure::from_error_code(ec).context("failed to replace " + target.string()));
    return {};
}

Status write_update_prefs(std::vector<UpdateLine> lines, std::string issued) {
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
