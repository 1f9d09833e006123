#include "src/config/profiles/store.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "libs/codec/outside_text.hpp"
#include "libs/logging/log.hpp"
#include "libs/random/random.hpp"
#include "libs/values/failure_text.hpp"
#include "libs/values/yaml.hpp"
#include "libs/values/yaml_node.hpp"
#include "src/config/profiles/import_record.hpp"
#include "src/config/profiles/url.hpp"
#include "src/config/settings/settings_file.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::config {

namespace fs = std::filesystem;

// Profiles carry subscription addresses with access tokens: owner only.
constexpr fs::perms kProfileFileMode = fs::perms::owner_read | fs::perms::owner_write;

draft::AsyncMutex& profiles_lock() {
    // Never destroyed: work still running while the process exits may hold it.
    static draft::AsyncMutex& lock = *new draft::AsyncMutex();
    return lock;
}

runtime::Task<draft::AsyncMutex::Guard> lock_profiles_update() {
    co_return co_await profiles_lock().lock();
}

Result<std::string> new_profile_uid(char prefix) {
    static constexpr std::string_view kAlphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string uid(1, prefix);
    while (uid.size() < 12) {
        std::array<std::uint8_t, 16> bytes{};
        if (auto s = random::secure_random_bytes(bytes); !s) return std::unexpected(std::move(s.error()));
        for (auto b : bytes) {
            unsigned index = b & 63;
            if (index >= kAlphabet.size()) continue;  // 62 and 63 would skew the draw
            uid += kAlphabet[index];
            if (uid.size() == 12) break;
        }
    }
    return uid;
}

namespace {

// A profiles document as read, with what a save would not write back.
struct ReadProfiles {
    IProfiles doc;
    std::string text;
    // The keys the reader skipped, as they are written.
    std::vector<std::string> skipped_keys;
};

// The entries of the mapping `node` whose keys the reader takes by `keys`
// (by their exact text); each other key is added to `skipped` after `where`.
std::vector<values::YamlNodeEntry> taken_entries(values::YamlReader& r, const values::YamlNode* node,
                                                 std::span<const std::string_view> keys,
                                                 const std::string& where,
                                                 std::vector<std::string>& skipped) {
    std::vector<values::YamlNodeEntry> taken;
    if (node == nullptr) return taken;
    auto resolved = r.resolve(*node);
    if (!resolved || (*resolved)->kind != values::YamlNodeKind::Mapping) return taken;
    auto entries = r.enter_mapping(**resolved, "a map");
    if (!entries) return taken;
    for (const auto& entry : *entries) {
        auto key = r.key_text(*entry.key);
        if (!key) continue;
        if (std::find(keys.begin(), keys.end(), *key) != keys.end()) {
            taken.push_back(entry);
        } else {
            skipped.push_back(where + std::string(*key));
        }
    }
    r.leave();
    return taken;
}

// The entries of the sequence `node`, nothing when it is none.
std::vector<const values::YamlNode*> sequence_entries(values::YamlReader& r, const values::YamlNode* node) {
    std::vector<const values::YamlNode*> out;
    if (node == nullptr) return out;
    auto list = r.resolve(*node);
    if (!list || (*list)->kind != values::YamlNodeKind::Sequence) return out;
    auto entries = r.enter_sequence(**list, "a sequence");
    if (!entries) return out;
    out.assign(entries->begin(), entries->end());
    r.leave();
    return out;
}

// The keys of a read document that a save does not write back: at every
// level the reader reads by keys (the top level, each item of the list, an
// item's options, usage figures and saved node choices), a key the reader
// does not take (a key given twice fails the read), named as they are
// written ("Items", "items.0.URL", "items.0.option.User_Agent").
std::vector<std::string> skipped_keys_of(values::YamlReader& r, const values::YamlNode* root) {
    std::vector<std::string> skipped;
    for (const auto& entry : taken_entries(r, root, profiles_keys(), "", skipped)) {
        if (r.key_text(*entry.key) != std::string_view("items")) continue;
        const auto items = sequence_entries(r, entry.value);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const std::string at = fmt::format("items.{}.", i);
            for (const auto& field : taken_entries(r, items[i], prf_item_keys(), at, skipped)) {
                auto key = r.key_text(*field.key);
                if (!key) continue;
                const std::string where = at + std::string(*key) + ".";
                if (*key == "option") {
                    (void)taken_entries(r, field.value, prf_option_keys(), where, skipped);
                } else if (*key == "extra") {
                    (void)taken_entries(r, field.value, prf_extra_keys(), where, skipped);
                } else if (*key == "selected") {
                    const auto chosen = sequence_entries(r, field.value);
                    for (std::size_t j = 0; j < chosen.size(); ++j)
                        (void)taken_entries(r, chosen[j], prf_selected_keys(), fmt::format("{}{}.", where, j),
                                            skipped);
                }
            }
        }
    }
    return skipped;
}

// The text as one profiles document; an empty text or comments only is no document.
Result<ReadProfiles> parse_profiles_text(std::string text) {
    auto doc = values::YamlDocument::parse(text, 128);
    if (!doc) return std::unexpected(std::move(doc.error()));
    if (doc->root() == nullptr) return fail("EOF while parsing a value");
    values::YamlReader reader(*doc, 128);
    auto read = visit_profiles_yaml(reader, doc->root());
    if (!read) return std::unexpected(std::move(read.error()));
    values::YamlReader keys(*doc, 128);
    auto skipped = skipped_keys_of(keys, doc->root());
    return ReadProfiles{std::move(*read), std::move(text), std::move(skipped)};
}

runtime::Task<Result<ReadProfiles>> read_profiles_document(const fs::path& path) {
    auto text = co_await files::read_yaml_text(path, files::kMaxDocumentBytes);
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto doc = co_await runtime::run_blocking([&text] { return parse_profiles_text(std::move(*text)); });
    if (!doc) {
        co_return std::unexpected(
            std::move(doc.error()).context(fmt::format("failed to parse YAML file {}", path.string())));
    }
    co_return std::move(*doc);
}

// A skipped key as the log names it: quoted, and only its start when long.
std::string key_label(std::string_view key) {
    constexpr std::size_t kMaxLabel = 40;
    if (key.size() <= kMaxLabel) return values::quote_text(key);
    std::size_t cut = kMaxLabel;
    while (cut > 0 && (static_cast<unsigned char>(key[cut]) & 0xC0) == 0x80) --cut;  // UTF-8 boundary
    return values::quote_text(key.substr(0, cut)) + "...";
}

std::string skipped_keys_label(const std::vector<std::string>& keys) {
    constexpr std::size_t kMaxNamed = 5;
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < keys.size() && i < kMaxNamed; ++i) labels.push_back(key_label(keys[i]));
    std::string out = fmt::format("{}", fmt::join(labels, ", "));
    if (keys.size() > kMaxNamed) out += fmt::format(" and {} more", keys.size() - kMaxNamed);
    return out;
}

}  // namespace

runtime::Task<Result<IProfiles>> read_profiles_file(fs::path path) {
    auto read = co_await read_profiles_document(path);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return std::move(read->doc);
}

namespace {

// A removed link as the log shows it: its scheme alone, since the rest may
// hold a token.
std::string masked_link(std::string_view link) {
    auto colon = link.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 32) return "***";
    return std::string(link.substr(0, colon)) + ":***";
}

void log_removed_link(const PrfItem& item, std::string_view field, std::string_view link) {
    NV_LOG_WARN(Config, "removed the {} \"{}\" of profile {}: only http(s) links are kept", field,
                codec::outside(masked_link(link)), codec::outside(item.uid.value_or("(without uid)")));
}

}  // namespace

bool repair_loaded_profiles(IProfiles& doc) {
    if (!doc.items) doc.items.emplace();
    bool cleaned = false;
    for (auto& item : *doc.items) {
        if (!item.uid) {
            // Without a random source the item keeps no uid; it gets one at the next load.
            if (auto uid = new_profile_uid('d')) item.uid = std::move(*uid);
        }
        if (item.itype == "remote") {
            if (!item.option) item.option.emplace();
            if (!item.option->allow_auto_update) item.option->allow_auto_update = true;
        }
        if (item.url && !normalize_http_url(*item.url)) {
            log_removed_link(item, "url", *item.url);
            item.url.reset();
            cleaned = true;
        }
        // A web page link is only ever an http(s) link: anything else could
        // make the web view open a script or a local file.
        if (item.home && !normalize_http_url(*item.home)) {
            log_removed_link(item, "home", *item.home);
            item.home.reset();
            cleaned = true;
        }
    }
    return cleaned;
}

runtime::Task<IProfiles> load_profiles_config_from(fs::path path) {
    auto read = co_await read_profiles_document(path);
    if (!read) {
        NV_LOG_ERROR(Config, "failed to read profiles.yaml: {}", read.error().render());
        // A file that exists but cannot be read is kept before any later save
        // replaces it with what is in memory.
        auto kept = co_await runtime::run_blocking([&path] { return keep_unreadable_copy(path); });
        if (!kept) {
            NV_LOG_ERROR(Config, "failed to keep a copy of the unreadable profiles file {}: {}",
                         files::quote_path(path), kept.error().render());
        } else if (*kept) {
            NV_LOG_ERROR(Config, "the profiles file {} cannot be read; its content is kept in {}",
                         files::quote_path(path), files::quote_path(**kept));
        }
        co_return IProfiles{};
    }
    if (!read->skipped_keys.empty()) {
        // What the reader skipped (a hand-edited "Items:" holding the user's
        // subscriptions) is kept before any save of this run drops it.
        auto kept = co_await runtime::run_blocking(
            [&path, &read] { return keep_skipped_keys_copy(path, read->text); });
        if (!kept) {
            NV_LOG_ERROR(
                Config, "failed to keep a copy of the profiles file {}, whose keys {} are not read: {}",
                files::quote_path(path), skipped_keys_label(read->skipped_keys), kept.error().render());
        } else {
            NV_LOG_WARN(
                Config, "the profiles file {} holds keys that are not read ({}); its content is kept in {}",
                files::quote_path(path), skipped_keys_label(read->skipped_keys), files::quote_path(*kept));
        }
    }
    IProfiles doc = std::move(read->doc);
    if (repair_loaded_profiles(doc)) {
        if (auto saved = co_await save_profiles_yaml(path, doc, std::string(kProfilesHeader)); !saved) {
            NV_LOG_ERROR(Config, "无法保存已清理的 profiles.yaml: {}", saved.error().render());
        } else {
            // Subscription links carry tokens: the rewritten file is the owner's alone.
            files::make_owner_only(path);
            NV_LOG_INFO(Config, "profiles.yaml was rewritten without the removed links");
        }
    }
    co_return doc;
}

runtime::Task<IProfiles> load_profiles_config() {
    auto path = dirs::profiles_path();
    if (!path) {
        NV_LOG_ERROR(Config, "failed to get profiles path: {}", path.error().render());
        co_return IProfiles{};
    }
    co_return co_await load_profiles_config_from(std::move(*path));
}

runtime::Task<Status> save_profiles_yaml(fs::path path, const IProfiles& doc,
                                         std::optional<std::string> header) {
    auto yaml =
        co_await runtime::run_blocking([&doc] { return values::write_yaml_value(profiles_to_yaml(doc)); });
    if (!yaml) co_return std::unexpected(std::move(yaml.error()));
    // A list the user keeps elsewhere through a link of theirs stays there.
    co_return co_await files::write_file_atomic_keeping_link(
        std::move(path), files::with_header(*yaml, header), kProfileFileMode);
}

runtime::Task<Status> persist_profiles(const IProfiles& doc) {
    auto path = dirs::profiles_path();
    if (!path) co_return std::unexpected(std::move(path.error()));
    if (auto saved = co_await save_profiles_yaml(std::move(*path), doc, std::string(kProfilesHeader)); !saved)
        co_return saved;
    // The files the saved list names are no longer an unfinished import's.
    co_await release_listed_import_files(doc);
    co_return Status{};
}

namespace {

// The item's file in the profiles folder, after checking that its name stays
// inside that folder.
Result<fs::path> item_file_path(std::string_view file) {
    if (auto ok = check_profile_file_name(file); !ok) return std::unexpected(std::move(ok.error()));
    auto dir = dirs::app_profiles_dir();
    if (!dir) return dir;
    return *dir / fs::path(std::string(file));
}

}  // namespace

Result<fs::path> profile_file_path(std::string_view file) {
    return item_file_path(file);
}

runtime::Task<Status> write_profile_item_file(std::string_view file, std::string text) {
    auto path = item_file_path(file);
    if (!path) co_return std::unexpected(std::move(path.error()));
    if (auto written = co_await files::write_file_atomic(*path, std::move(text), kProfileFileMode);
        !written) {
        co_return std::unexpected(
            std::move(written.error()).context("failed to write to file " + files::quote_path(*path)));
    }
    co_return Status{};
}

runtime::Task<Status> insert_profile_item(const ProfilesDraft& draft, PrfItem item, bool record_file) {
    // The file written for the item, until the document holds the item.
    std::optional<fs::path> written_file;
    std::string file_name = item.file.value_or("");
    auto inserted =
        co_await draft.with_data_modify([item = std::move(item), &written_file, record_file](
                                            IProfiles copy) mutable -> runtime::Task<Result<IProfiles>> {
            if (!item.uid) co_return fail("the uid should not be null");
            if (auto data = std::exchange(item.file_data, std::nullopt)) {
                if (!item.file) co_return fail("the file should not be null");
                auto path = item_file_path(*item.file);
                if (!path) co_return std::unexpected(std::move(path.error()));
                // Recorded first: a kill before "profiles.yaml" lists the
                // file leaves a file the next start knows as this import's.
                if (record_file) {
                    if (auto recorded = co_await record_import_files({*item.file}); !recorded) {
                        co_return std::unexpected(
                            std::move(recorded.error())
                                .context("failed to record the file " + files::quote_path(*path)));
                    }
                }
                if (!record_file) {
                    // The program's own template goes only where no file is:
                    // one that stands there is the user's (a hand-edited
                    // Merge.yaml of a list never saved) and is kept.
                    auto made =
                        co_await files::write_file_if_absent(*path, std::move(*data), kProfileFileMode);
                    if (!made)
                        co_return std::unexpected(
                            std::move(made.error())
                                .context("failed to write to file " + files::quote_path(*path)));
                    if (*made) {
                        written_file = *path;
                    } else {
                        NV_LOG_INFO(Config, "kept the existing file {} of the item {}",
                                    files::quote_path(*path), *item.uid);
                    }
                } else if (auto written =
                               co_await files::write_file_atomic(*path, std::move(*data), kProfileFileMode);
                           !written) {
                    // Nothing was written: what stands there is not this import's.
                    co_await release_import_files({*item.file});
                    co_return std::unexpected(
                        std::move(written.error())
                            .context("failed to write to file " + files::quote_path(*path)));
                } else {
                    written_file = *path;
                }
            }
            if (!copy.current && (item.itype == "remote" || item.itype == "local")) copy.current = item.uid;
            if (!copy.items) copy.items.emplace();
            copy.items->push_back(std::move(item));
            co_return copy;
        });
    if (!inserted && written_file) {
        // The item did not reach the document: its file goes again.
        if (auto removed = co_await files::remove_file_if_exists(*written_file); !removed) {
            NV_LOG_WARN(Config, "failed to remove the file of an item that was not added {}: {}",
                        files::quote_path(*written_file), removed.error().render());
        } else if (record_file) {
            co_await release_import_files({file_name});
        }
    }
    co_return inserted;
}

runtime::Task<Result<std::string>> read_profile_item_file(const PrfItem& item) {
    if (!item.file) co_return fail("could not find the file");
    auto path = item_file_path(*item.file);
    if (!path) co_return std::unexpected(std::move(path.error()));
    // A link placed in the profiles folder is not followed out of it.
    auto text =
        co_await runtime::run_blocking([&path] { return files::read_utf8_file_no_follow_blocking(*path); });
    if (!text) {
        co_return std::unexpected(
            std::move(text.error()).context("failed to read the file " + files::quote_path(*path)));
    }
    co_return std::move(*text);
}

runtime::Task<Result<values::YamlMapping>> read_current_profile_mapping(const IProfiles& doc) {
    if (!doc.current || !doc.items) co_return values::YamlMapping{};
    const PrfItem* found = nullptr;
    for (const auto& item : *doc.items) {
        if (item.uid && *item.uid == *doc.current) {
            found = &item;
            break;
        }
    }
    if (!found) co_return fail(fmt::format("failed to find the current profile \"uid:{}\"", *doc.current));
    if (!found->file) co_return fail("failed to get the file field");
    auto path = item_file_path(*found->file);
    if (!path) co_return std::unexpected(std::move(path.error()));
    co_return co_await files::read_yaml_mapping(std::move(*path));
}

Result<PrfItem> find_profile_item(const IProfiles& doc, std::string_view uid) {
    if (doc.items) {
        for (const auto& item : *doc.items) {
            if (item.uid && *item.uid == uid) return item;
        }
    }
    return fail(fmt::format("failed to get the profile item \"uid:{}\"", uid));
}

std::optional<PrfOption> merge_prf_option(const std::optional<PrfOption>& base,
                                          const std::optional<PrfOption>& patch) {
    if (!base) return patch;
    if (!patch) return base;
    PrfOption out = *base;
    auto take = [](auto& field, const auto& from) {
        if (from) field = from;
    };
    take(out.user_agent, patch->user_agent);
    take(out.with_proxy, patch->with_proxy);
    take(out.self_proxy, patch->self_proxy);
    take(out.update_interval, patch->update_interval);
    take(out.timeout_seconds, patch->timeout_seconds);
    take(out.danger_accept_invalid_certs, patch->danger_accept_invalid_certs);
    take(out.allow_auto_update, patch->allow_auto_update);
    take(out.merge, patch->merge);
    take(out.script, patch->script);
    take(out.rules, patch->rules);
    take(out.proxies, patch->proxies);
    take(out.groups, patch->groups);
    return out;
}

}  // namespace norvane::config
