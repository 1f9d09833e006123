// The profile commands: listing and reading, creation and import, refresh,
// reordering, the switch, patching, viewing, the next timed update and
// deletion. Each hands its work to the profile actions and turns the result
// into the command's answer.

#include "src/ipc/profile_commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "libs/codec/outside_text.hpp"
#include "libs/logging/log.hpp"
#include "libs/values/failure_text.hpp"
#include "libs/values/json.hpp"
#include "src/config/config.hpp"
#include "src/config/profiles/store.hpp"
#include "src/config/profiles/url.hpp"
#include "src/core/timer/profile_timer.hpp"
#include "src/enhance/validation.hpp"
#include "src/feat/profile_actions.hpp"
#include "src/feat/profile_refresh.hpp"
#include "src/feat/profile_switch.hpp"
#include "src/feat/selected_nodes.hpp"

namespace norvane::ipc {

// The uid to make current; absent: only reconfigure the core.
struct ProfileSelection {
    // Stays empty for `{}`, `[]`, `{"current":null}` and `[null]` alike, since the reader skips
    // nulls; switch_current_profile then receives no uid.
    std::optional<std::string> current;
};

namespace {

using config::PrfOption;

// Keeps three answers apart: an error for a wrong type, an empty optional for null, and a present
// string otherwise. An empty JSON string counts as present, so it is not the same as null here.
Result<std::optional<std::string>> optional_text(const nlohmann::json& value, std::string_view key) {
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return fail(fmt::format("`{}`: invalid type, expected a string", key));
    return std::optional<std::string>(value.get<std::string>());
}

// Fields of a record given as an object (by key) or an array (in `order`).
// A value of another kind is refused naming the record ("struct ProfilePatch").
template <class F>
Status read_record_fields(const nlohmann::json& value, std::string_view record,
                          std::span<const std::string_view> order, F&& field) {
    // Walks the known names, not the object's own keys, so unknown keys are passed over without an
    // error. When several fields are bad, the one that comes first in `order` is reported,
    // whatever their order in the JSON.
    if (value.is_object()) {
        for (std::string_view key : order) {
            auto it = value.find(key);
            // A null is treated like a missing key: the callback is not called and the field keeps
            // its default. A ProfilePatch read this way therefore cannot say "clear this field"
            // with null.
            if (it == value.end() || it->is_null()) continue;
            if (auto ok = field(key, *it); !ok) return ok;
        }
        return {};
    }
    if (value.is_array()) {
        // This bound keeps `order[i]` below inside the span. A shorter array is fine and leaves
        // the later fields unset; two elements for ProfileSelection, which has one name, give
        // "invalid length 2, expected at most 1 elements".
        if (value.size() > order.size())
            return fail(
                fmt::format("invalid length {}, expected at most {} elements", value.size(), order.size()));
        for (std::size_t i = 0; i < value.size(); ++i) {
            // A null still uses up its position: `[null, "Home"]` for ProfileCreate leaves `type`
            // unset and sets `name`.
            if (value[i].is_null()) continue;
            if (auto ok = field(order[i], value[i]); !ok) return ok;
        }
        return {};
    }
    return fail(values::invalid_type(values::describe_json_value(value), record));
}

// Assigns `out` only after the value was read, so a refused value leaves the field as it was. The
// key serves only to name the field in the error.
Status set_text(std::optional<std::string>& out, std::string_view key, const nlohmann::json& value) {
    auto text = optional_text(value, key);
    if (!text) return std::unexpected(std::move(text.error()));
    out = std::move(*text);
    return {};
}

// The reading is an optional inside a Result: the outer layer carries the error, the inner one may
// hold no option. Only the inner one is stored.
Status set_option(std::optional<PrfOption>& out, const nlohmann::json& value) {
    auto option = config::visit_prf_option_json(value);
    if (!option) return std::unexpected(std::move(option.error()));
    out = std::move(*option);
    return {};
}

}  // namespace

// This and the codecs below stand outside the unnamed namespace because a specialisation cannot be
// declared there for a template of norvane::ipc. They must also come before add_profile_commands,
// whose task_command calls would otherwise be the first to instantiate them.
template <>
struct ArgumentCodec<PrfOption> {
    static constexpr std::string_view type_name = "PrfOption";
    static constexpr bool kRecord = true;
    static Result<PrfOption> read(const nlohmann::json& value, const shell::CommandRequest&) {
        auto option = config::visit_prf_option_json(value);
        if (!option) return std::unexpected(std::move(option.error()));
        // The return type has no room for "no option", so a reading without one becomes a
        // default-built PrfOption.
        return option->value_or(PrfOption{});
    }
};

template <>
struct ArgumentCodec<ProfileSelection> {
    static constexpr std::string_view type_name = "ProfileSelection";
    static constexpr bool kRecord = true;
    static Result<ProfileSelection> read(const nlohmann::json& value, const shell::CommandRequest&) {
        static constexpr std::string_view kOrder[] = {"current"};
        ProfileSelection out;
        // `out` is filled in place by the callback, and on failure may be half filled; it is then
        // dropped and only the error returned. The other two record codecs work the same way.
        auto ok = read_record_fields(
            value, "struct ProfileSelection", kOrder,
            [&](std::string_view key, const nlohmann::json& v) { return set_text(out.current, key, v); });
        if (!ok) return std::unexpected(std::move(ok.error()));
        return out;
    }
};

template <>
struct ArgumentCodec<feat::ProfileCreate> {
    static constexpr std::string_view type_name = "ProfileCreate";
    static constexpr bool kRecord = true;
    static Result<feat::ProfileCreate> read(const nlohmann::json& value, const shell::CommandRequest&) {
        // The order is part of the accepted format, because an array is read by position:
        // `["local", "Home"]` sets `type` and `name`. A new name belongs at the end, or existing
        // arrays would shift onto the wrong fields.
        static constexpr std::string_view kOrder[] = {"type", "name", "desc", "url", "option"};
        feat::ProfileCreate out;
        auto ok = read_record_fields(value, "struct ProfileCreate", kOrder,
                                     [&](std::string_view key, const nlohmann::json& v) -> Status {
                                         if (key == "type") return set_text(out.itype, key, v);
                                         if (key == "name") return set_text(out.name, key, v);
                                         if (key == "desc") return set_text(out.desc, key, v);
                                         if (key == "url") return set_text(out.url, key, v);
                                         // Reached only for "option", as the callback is given no
                                         // names but those in kOrder. A name added there without
                                         // its own branch would end up here and be parsed as an
                                         // option.
                                         return set_option(out.option, v);
                                     });
        if (!ok) return std::unexpected(std::move(ok.error()));
        return out;
    }
};

template <>
struct ArgumentCodec<feat::ProfilePatch> {
    static constexpr std::string_view type_name = "ProfilePatch";
    static constexpr bool kRecord = true;
    static Result<feat::ProfilePatch> read(const nlohmann::json& value, const shell::CommandRequest&) {
        // Gives array positions only; the branches below match by name, so their different order
        // does not matter. For example, the fourth array element is `file`, and the eighth is
        // `updated`.
        static constexpr std::string_view kOrder[] = {"type",     "name",  "desc",    "file",   "url",
                                                      "selected", "extra", "updated", "option", "owner"};
        feat::ProfilePatch out;
        auto ok = read_record_fields(
            value, "struct ProfilePatch", kOrder,
            [&](std::string_view key, const nlohmann::json& v) -> Status {
                if (key == "type") return set_text(out.itype, key, v);
                if (key == "name") return set_text(out.name, key, v);
                if (key == "desc") return set_text(out.desc, key, v);
                if (key == "file") return set_text(out.file, key, v);
                if (key == "url") return set_text(out.url, key, v);
                if (key == "owner") return set_text(out.owner, key, v);
                if (key == "option") return set_option(out.option, v);
                // The list, the extra data and the option have parsers of their own in config, and
                // their error texts are handed on unchanged.
                if (key == "selected") {
                    auto list = config::visit_prf_selected_list_json(v);
                    if (!list) return std::unexpected(std::move(list.error()));
                    out.selected = std::move(*list);
                    return {};
                }
                if (key == "extra") {
                    auto extra = config::visit_prf_extra_json(v);
                    if (!extra) return std::unexpected(std::move(extra.error()));
                    out.extra = *extra;
                    return {};
                }
                // What remains is "updated". The JSON library marks a parsed `5` as unsigned but
                // `-1` as signed and `5.0` as floating, so the last two are refused. A value built
                // in C++ from a signed int would be refused too, even when positive.
                if (!v.is_number_unsigned())
                    return fail("`updated`: invalid type, expected a non-negative integer");
                out.updated = v.get<std::uint64_t>();
                return {};
            });
        if (!ok) return std::unexpected(std::move(ok.error()));
        return out;
    }
};

namespace {

// The profiles document as the page lists it.
struct ProfilesView {
    // Shared ownership keeps the document alive until the answer is written, after the draft it
    // came from has gone. It must not be null, since write_json dereferences it unchecked.
    std::shared_ptr<const config::IProfiles> doc;
};
// to_json_text finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as ProfilesView.
void write_json(std::string& out, const ProfilesView& view) {
    config::write_profiles_json(out, *view.doc);
}

using Outcome = std::expected<void, CommandFailure>;

// Turns an action's Status into the command's answer: success becomes an empty expected, which is
// answered as null. `chain` selects which of the two builders makes the failure from the same code
// and error; patching, viewing and deleting ask for the chain.
Outcome with_code(std::string_view code, const Status& status, bool chain) {
    if (status) return {};
    return std::unexpected(chain ? command_failure_with_chain(code, status.error())
                                 : command_failure_with_code(code, status.error()));
}

}  // namespace

// Appends one entry per command and leaves existing ones alone. The names in braces pair up by
// position with the template's argument types and the body's parameters after the request, so all
// three change together. The bodies are coroutines that capture nothing and take their arguments
// by value, so these live in the coroutine's frame across each co_await.
void add_profile_commands(std::vector<CommandEntry>& commands) {
    // The committed profiles document.
    commands.push_back(task_command<>(
        {.name = "get_profiles", .result = "Shared<IProfiles>", .failure = FailureForm::CommandFailure}, {},
        [](const shell::CommandRequest&) -> runtime::Task<ProfilesView> {
            auto draft = co_await config::Config::profiles();
            // ProfilesView has no kResultName, which is why this entry declares its result type by
            // hand.
            co_return ProfilesView{draft.committed()};
        }));

    // The text of a profile item's file; empty when the file is gone.
    commands.push_back(task_command<std::string>(
        {.name = "read_profile_file",
         .failure = FailureForm::CommandFailure,
         .code = codes::kProfileReadFailed},
        {"index"},
        [](const shell::CommandRequest&,
           std::string index) -> runtime::Task<std::expected<std::string, CommandFailure>> {
            // Does not go through with_code, because success carries the text itself rather than
            // null.
            auto text = co_await feat::read_profile_file(std::move(index));
            if (!text)
                co_return std::unexpected(
                    command_failure_with_chain(codes::kProfileReadFailed, text.error()));
            co_return std::move(*text);
        }));

    // Creates a local profile (with its chain items) or downloads a remote one.
    commands.push_back(task_command<feat::ProfileCreate, std::optional<std::string>>(
        {.name = "create_profile",
         .failure = FailureForm::CommandFailure,
         .code = codes::kProfileCreateFailed},
        {"item", "fileData"},
        [](const shell::CommandRequest&, feat::ProfileCreate item,
           std::optional<std::string> file_data) -> runtime::Task<Outcome> {
            // An absent `fileData` is passed on as an empty optional, so the action can tell it
            // from an empty file.
            auto done = co_await feat::create_profile(std::move(item), std::move(file_data));
            co_return with_code(codes::kProfileCreateFailed, done, false);
        }));

    // Downloads a subscription into a new remote profile and announces it.
    commands.push_back(task_command<std::string, std::optional<PrfOption>>(
        {.name = "import_profile",
         .failure = FailureForm::CommandFailure,
         .code = codes::kProfileImportFailed},
        {"url", "option"},
        [](const shell::CommandRequest&, std::string url,
           std::optional<PrfOption> option) -> runtime::Task<Outcome> {
            // Must run before the next statement, which moves `url` away. The address is masked
            // first because subscription URLs often carry an access token.
            NV_LOG_DEBUG(Cmd, "import_profile url={}", codec::outside(config::mask_url(url)));
            auto done = co_await feat::import_profile_from_url(std::move(url), std::move(option));
            co_return with_code(codes::kProfileImportFailed, done, false);
        }));

    // Refreshes a remote profile from its subscription (own route, core proxy, system proxy).
    commands.push_back(task_command<std::string, std::optional<PrfOption>>(
        {.name = "update_profile",
         .failure = FailureForm::CommandFailure,
         .code = codes::kProfileUpdateFailed},
        {"index", "option"},
        [](const shell::CommandRequest&, std::string index,
           std::optional<PrfOption> option) -> runtime::Task<Outcome> {
            auto done = co_await feat::run_profile_update(std::move(index), std::move(option), true);
            // The full error goes to the log as well as to the caller; `done` is only read here,
            // so with_code can still build the answer from it.
            if (!done) NV_LOG_ERROR(Cmd, "update profile failed: {}", done.error().render());
            co_return with_code(codes::kProfileUpdateFailed, done, false);
        }));

    // Moves a profile to the place of another.
    commands.push_back(task_command<std::string, std::string>(
        {.name = "reorder_profile",
         .failure = FailureForm::CommandFailure,
         .code = codes::kProfileReorderFailed},
        {"activeId", "overId"},
        [](const shell::CommandRequest&, std::string active, std::string over) -> runtime::Task<Outcome> {
            // Both ids are strings, so swapping them would still compile: the moved profile comes
            // first, the one whose place it takes second.
            auto done = co_await feat::reorder_profile(std::move(active), std::move(over));
            co_return with_code(codes::kProfileReorderFailed, done, false);
        }));

    // Switches the current profile once the core accepted its configuration.
    commands.push_back(task_command<ProfileSelection>(
        {.name = "patch_profiles_config",
         .failure = FailureForm::CommandFailure,
         .code = codes::kProfileSwitchFailed},
        {"profiles"},
        [](const shell::CommandRequest&,
           ProfileSelection selection) -> runtime::Task<std::expected<ValidationOutcome, CommandFailure>> {
            auto outcome = co_await feat::switch_current_profile(std::move(selection.current));
            // Only a failed expected rejects the call. A ValidationOutcome, whatever it says, is
            // answered as a value, so the caller has to look into it.
            if (!outcome)
                co_return std::unexpected(
                    command_failure_with_code(codes::kProfileSwitchFailed, outcome.error()));
            co_return *outcome;
        }));

    // Regenerates the runtime configuration from the current profile and applies it.
    commands.push_back(task_command<>(
        {.name = "enhance_profiles",
         .failure = FailureForm::CommandFailure,
         .code = codes::kProfileEnhanceFailed},
        {},
        [](const shell::CommandRequest&) -> runtime::Task<std::expected<ValidationOutcome, CommandFailure>> {
            // Answers by the same rule as the switch above, but takes no arguments and uses its
            // own failure code.
            auto outcome = co_await feat::enhance_profiles();
            if (!outcome)
                co_return std::unexpected(
                    command_failure_with_code(codes::kProfileEnhanceFailed, outcome.error()));
            co_return *outcome;
        }));

    // Sets the given fields of a stored profile item.
    commands.push_back(task_command<std::string, feat::ProfilePatch>(
        {.name = "patch_profile",
         .failure = FailureForm::CommandFailure,
         .code = codes::kProfileUpdateFailed},
        {"index", "profile"},
        [](const shell::CommandRequest&, std::string index,
           feat::ProfilePatch patch) -> runtime::Task<Outcome> {
            // Shares its failure code with update_profile, so the code alone does not tell a
            // caller which of the two failed.
            auto done = co_await feat::patch_profile(std::move(index), std::move(patch));
            co_return with_code(codes::kProfileUpdateFailed, done, true);
        }));

    // Opens a profile item's file with the desktop's program for it.
    commands.push_back(task_command<std::string>(
        {.name = "view_profile", .failure = FailureForm::CommandFailure, .code = codes::kProfileOpenFailed},
        {"index"}, [](const shell::CommandRequest&, std::string index) -> runtime::Task<Outcome> {
            auto done = co_await feat::view_profile(std::move(index));
            co_return with_code(codes::kProfileOpenFailed, done, true);
        }));

    // When the timer next updates a profile (Unix seconds), or null.
    commands.push_back(task_command<std::string>(
        {.name = "get_next_update_time", .failure = FailureForm::CommandFailure}, {"uid"},
        [](const shell::CommandRequest&, std::string uid) -> runtime::Task<std::optional<std::int64_t>> {
            // The body returns a plain optional, not an expected, so this command has no rejection
            // of its own; an empty optional is written as null.
            co_return co_await timer::get_next_update_time(timer::profile_timer(), std::move(uid));
        }));

    // Takes a group and a node but no profile uid, so the caller does not choose which profile is
    // changed. The entry names no code, as its failures are built from the message alone.
    commands.push_back(task_command<std::string, std::string>(
        {.name = "record_selected_node",
         .failure = FailureForm::CommandFailure,
         .doc = " Merges one selection pair into fresh backend state to avoid stale-list overwrites."},
        {"groupName", "node"},
        [](const shell::CommandRequest&, std::string group, std::string node) -> runtime::Task<Outcome> {
            auto done = co_await feat::record_profile_selected_node(std::move(group), std::move(node));
            // The failure's own message, as forgetting a choice answers it.
            if (!done) co_return std::unexpected(command_failure_from_detail(done.error().message()));
            co_return Outcome{};
        }));

    // Deletes a profile with its chain items; files go after the change is committed.
    commands.push_back(task_command<std::string>(
        {.name = "delete_profile",
         .failure = FailureForm::CommandFailure,
         .code = codes::kProfileDeleteFailed},
        {"index"}, [](const shell::CommandRequest&, std::string index) -> runtime::Task<Outcome> {
            // The caller gets its answer only once the whole action has finished, and a failure is
            // answered with its chain.
            auto done = co_await feat::delete_profile(std::move(index));
            co_return with_code(codes::kProfileDeleteFailed, done, true);
        }));
}

}  // namespace norvane::ipc
