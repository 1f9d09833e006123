#pragma once
// The updater's state kept between runs in "update_prefs.json": the chosen
// update line, the rollout identity, the newest accepted manifest date and
// the last signed list of update lines.

#include <optional>
#include <string>
#include <vector>

namespace norvane::config {

struct UpdateLine {
    std::string id;
    std::string name_zh;
    std::string name_en;
    std::string base;
    bool rand_label = false;

    friend bool operator==(const UpdateLine&, const UpdateLine&) = default;
};

struct UpdatePrefs {
    std::optional<std::string> line;
    std::optional<std::string> device_id;
    std::optional<std::string> last_pub_date;
    std::optional<std::vector<UpdateLine>> lines;
    std::optional<std::string> lines_issued;

    friend bool operator==(const UpdatePrefs&, const UpdatePrefs&) = default;
};

// The file's bytes: indented JSON, every member written (absent ones as
// null), no line end after the closing brace.
std::string serialize_update_prefs_json(const UpdatePrefs& prefs);

}  // namespace norvane::config
