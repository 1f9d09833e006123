// The update check: the signed line list, the manifests of the lines, the
// rollback guard and the rollout gate.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "libs/codec/ascii.hpp"
#include "libs/i18n/i18n.hpp"
#include "libs/logging/log.hpp"
#include "libs/random/random.hpp"
#include "src/core/updater/prefs.hpp"
#include "src/core/updater/signature.hpp"
#include "src/core/updater/updater.hpp"
#include "src/core/updater/version.hpp"

namespace norvane::updater {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Byte order; a longer text with the other as its prefix is greater.
bool text_greater(std::string_view a, std::string_view b) {
    // Used for timestamps kept as text, which it orders correctly only when they share one fixed
    // format.
    return a.compare(b) > 0;
}

bool valid_absolute_https_url(std::string_view url, std::string& why) {
    constexpr std::string_view kScheme = "https://";
    if (!url.starts_with(kScheme)) {
        why = "relative URL without a base";
        return false;
    }
    auto host = url.substr(kScheme.size());
    host = host.substr(0, host.find_first_of("/?#"));
    if (host.empty()) {
        why = "empty host";
        return false;
    }
    for (char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20) {
            why = "invalid character in URL";
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<UpdateLine> filter_https_entries(std::vector<UpdateLine> lines, std::size_t limit) {
    std::vector<UpdateLine> out;
    for (auto& line : lines) {
        // The limit counts kept entries, not those read: with a limit of 8 and two unusable
        // entries among ten, the other eight are kept in their order.
        if (out.size() >= limit) break;
        if (line.id.empty() || !line.base.starts_with("https://")) continue;
        out.push_back(std::move(line));
    }
    return out;
}

bool Updater::is_newer_than_running(std::string_view version) const {
    return is_newer_than(version, settings_.running_version);
}

bool Updater::device_in_rollout(const Payload& payload) {
    // A full rollout needs no membership test, so no device id is created or saved for it.
    if (payload.rollout.percent > 99) return true;
    auto prefs = read_update_prefs();
    std::string id;
    if (prefs.device_id && prefs.device_id->size() == 32) {
        id = *prefs.device_id;
    } else {
        std::uint8_t bytes[16] = {};
        (void)random::secure_random_bytes(bytes);
        // 16 bytes become the 32 hexadecimal digits that the length test above expects. Keeping
        // the id gives rollout_member the same input at each check; if saving fails, the id serves
        // this call only and a later call draws another.
        id = codec::hex_lower(bytes);
        std::lock_guard lock(update_prefs_lock());
        // The preferences are read again under the lock, so fields saved since the first read are
        // not overwritten with old values.
        auto again = read_update_prefs();
        again.device_id = id;
        (void)save_update_prefs_file(again);
    }
    return rollout_member(id, payload.rollout.seed, payload.rollout.percent);
}

// Tries the configured language, then only the first preferred language, and falls back to "zh"
// when neither gives a code. The text returned ends up in the installer's /LANG argument; codes
// without a branch of their own get "1033".
std::string Updater::installer_language_id(const std::optional<std::string>& language) const {
    std::optional<std::string> code;
    if (language && !language->empty()) code = i18n::resolve_locale_code(*language);
    if (!code && hooks_.preferred_languages) {
        auto preferred = hooks_.preferred_languages();
        if (!preferred.empty()) code = i18n::resolve_locale_code(preferred.front());
    }
    std::string c = code.value_or("zh");
    if (c == "zh" || c == "zhtw") return "2052";
    if (c == "ru") return "1049";
    return "1033";
}

// Fetches the line list from one line and saves it for later checks. The envelope is verified
// before its payload is parsed, so unsigned content does not reach the preferences.
runtime::Task<Status> Updater::refresh_line_list(const UpdateLine& first, const std::string& product) {
    std::string url = resolve_line_base_url(first) + "/" + product + "/lines.json";
    auto client = co_await build_update_http_client(true, settings_.timings.check_timeout);
    if (!client) co_return fail(std::move(client.error()));
    auto response = co_await client->get_text(url, {});
    if (!response) co_return fail(std::move(response.error()));
    if (response->status >= 400 && response->status <= 599)
        co_return fail(fmt::format("HTTP status {} for {}", net::status_text(response->status), url));
    auto envelope = read_envelope_document(response->body);
    if (!envelope) co_return fail(std::move(envelope.error()));
    auto bytes = verify_signed_envelope(settings_, *envelope);
    if (!bytes) co_return fail(std::move(bytes.error()));
    auto list = read_lines_payload(*bytes);
    if (!list) co_return fail(std::move(list.error()));
    // The signature alone does not tell which product the list belongs to, so a validly signed
    // list of another product is refused here.
    if (list->schema != 1 || list->product != product) co_return fail("lines.json is for another product");
    auto prefs = read_update_prefs();
    // A list older than the saved one is ignored without an error, so a stale server cannot bring
    // back old lines. A list with an equal issue text is written again.
    if (prefs.lines_issued && text_greater(*prefs.lines_issued, list->issued)) co_return Status{};
    co_return write_update_prefs(filter_https_entries(std::move(list->lines), 8), list->issued);
}

namespace {

// The shell updater's own reading of a manifest: its version, notes and the
// package signature of this platform.
struct ShellCheck {
    // Error is the default, so the early returns of read_shell_manifest need to set only the error
    // text.
    enum class Kind { Error, NoOffer, Offer } kind = Kind::Error;
    Failure error;
    UpdateOffer offer;
};

ShellCheck read_shell_manifest(const std::string& body, const std::function<bool(std::string_view)>& newer) {
    ShellCheck out;
    // With exceptions turned off, malformed JSON gives a discarded value, which the next test
    // turns into an ordinary error.
    auto doc = std::make_shared<json>(json::parse(body, nullptr, false));
    if (doc->is_discarded() || !doc->is_object()) {
        out.error = Failure("the update manifest is not a JSON object");
        return out;
    }
    auto version = doc->find("version");
    if (version == doc->end() || !version->is_string()) {
        out.error = Failure("the update manifest has no version");
        return out;
    }
    std::string v = version->get<std::string>();
    // Decided before the package is looked up, so a manifest for the running version counts as an
    // answer even if it has no package for this platform.
    if (!newer(v)) {
        out.kind = ShellCheck::Kind::NoOffer;
        return out;
    }
    auto key = platform_build_key();
    auto platforms = doc->find("platforms");
    // The tests run from the outside in and stop at the first miss. Calling contains first also
    // matters because operator[] on a mutable JSON object would insert the missing key.
    if (platforms == doc->end() || !platforms->is_object() || !platforms->contains(key) ||
        !(*platforms)[key].is_object() || !(*platforms)[key].contains("signature") ||
        !(*platforms)[key]["signature"].is_string()) {
        out.error = Failure(fmt::format("the update manifest has no signed package for {}", key));
        return out;
    }
    out.kind = ShellCheck::Kind::Offer;
    out.offer.version = v;
    out.offer.signature = (*platforms)[key]["signature"].get<std::string>();
    if (auto notes = doc->find("notes"); notes != doc->end() && notes->is_string())
        out.offer.notes = notes->get<std::string>();
    // Moved last, because the iterators used above point into this document.
    out.offer.manifest = std::move(doc);
    return out;
}

}  // namespace

// Asks the lines in order until one settles the result. Transport errors, bad manifests and older
// manifests move on to the next line; an accepted newer release ends the loop, whether or not this
// device may have it.
runtime::Task<Result<std::optional<FoundUpdate>>> Updater::check_update_on_lines() {
    std::string product = update_product_name(settings_.identifier);
    auto lines = co_await order_update_lines();
    if (!lines.empty()) {
        // A failed refresh is only logged. The loop below uses the lines fetched before it, so a
        // new list has no effect on this pass.
        if (auto refreshed = co_await refresh_line_list(lines.front(), product); !refreshed) {
            NV_LOG_DEBUG(System, "Update lines from {} not refreshed: {}", lines.front().id,
                         refreshed.error().render());
        }
    }
    std::optional<Failure> last_error;
    // Set when a line answers that nothing is newer. It outweighs last_error: if one line times
    // out and another has no newer release, the result is "no update" and not a failure.
    bool answered = false;
    for (const auto& line : lines) {
        std::string url = resolve_line_base_url(line) + "/" + product + "/stable/desktop.json";
        std::string why;
        if (!valid_absolute_https_url(url, why)) {
            last_error = Failure(fmt::format("line {}: bad url: {}", line.id, why));
            continue;
        }
        auto settings = co_await read_settings();
        std::vector<std::string> args{"/LANG=" + installer_language_id(settings.language)};

        auto client = co_await build_update_http_client(true, settings_.timings.check_timeout);
        // Unlike a failed request, a client that cannot be built ends the whole check.
        if (!client) co_return fail(std::move(client.error()));
        auto response = co_await client->get_text(url, {});
        ShellCheck checked;
        if (!response) {
            checked.error = std::move(response.error());
        } else if (response->status < 200 || response->status > 299) {
            checked.error = Failure(fmt::format("HTTP {}", net::status_text(response->status)));
        } else {
            checked = read_shell_manifest(response->body,
                                          [this](std::string_view v) { return is_newer_than_running(v); });
        }
        if (checked.kind == ShellCheck::Kind::Error) {
            std::string text = checked.error.render();
            NV_LOG_INFO(System, "Update line {} unavailable: {}", line.id, text);
            last_error = Failure(text);
            continue;
        }
        if (checked.kind == ShellCheck::Kind::NoOffer) {
            answered = true;
            continue;
        }
        checked.offer.installer_args = args;
        // The offer was read from the plain JSON. This step yields the payload that supplies the
        // date, minimum version and rollout used from here on.
        auto payload = validate_update_manifest(settings_, *checked.offer.manifest, checked.offer.version);
        if (!payload) {
            NV_LOG_WARN(System, "Update manifest on line {} rejected: {}", line.id, payload.error().render());
            last_error = payload.error();
            continue;
        }
        auto prefs = read_update_prefs();
        // Rollback guard: a manifest older than the newest one accepted before is skipped. An
        // equal date passes, so the same release can be found again.
        if (prefs.last_pub_date && text_greater(*prefs.last_pub_date, payload->pub_date)) {
            NV_LOG_INFO(System, "Update line {} serves an older manifest, skipping", line.id);
            continue;
        }
        {
            std::lock_guard lock(update_prefs_lock());
            auto again = read_update_prefs();
            // Saved before the rollout gate, so a device outside the rollout also remembers the
            // newest manifest it has seen.
            again.last_pub_date = payload->pub_date;
            (void)save_update_prefs_file(again);
        }
        // A version below the supported minimum gets the update regardless of the rollout. The
        // test comes first, so device_in_rollout and its id creation are skipped then.
        if (below_min_supported(payload->min_supported, settings_.running_version) ||
            device_in_rollout(*payload)) {
            NV_LOG_INFO(System, "Update v{} found on line {}", payload->version, line.id);
            co_return std::optional<FoundUpdate>(FoundUpdate{std::move(checked.offer), std::move(*payload)});
        }
        NV_LOG_INFO(System, "Update v{} available but this device is outside the {}% rollout",
                    payload->version, payload->rollout.percent);
        // Ends the check instead of trying another line, and callers see the same empty result as
        // for no update.
        co_return std::optional<FoundUpdate>();
    }
    if (answered) {
        NV_LOG_INFO(System, "No newer release on any update line (current {})", settings_.running_version);
        co_return std::optional<FoundUpdate>();
    }
    if (last_error) co_return fail(std::move(*last_error));
    co_return fail("no update line reachable");
}

runtime::Task<Result<std::optional<FoundUpdate>>> Updater::run_update_check() {
    // Held for the whole check, so callers arriving together wait and then take the cached outcome
    // instead of sending their own requests. The separate mutex guards only the cache fields and
    // is released before the suspension below.
    auto guard = co_await check_lock_.lock();
    {
        std::lock_guard lock(check_cache_mutex_);
        if (check_cache_ && Clock::now() - check_cache_->at < settings_.timings.check_cache_ttl)
            co_return check_cache_->outcome;
    }
    auto outcome = co_await check_update_on_lines();
    // Only successes are cached, including "no update"; after an error the next caller asks the
    // lines again.
    if (outcome) {
        std::lock_guard lock(check_cache_mutex_);
        check_cache_ = CheckCache{*outcome, Clock::now()};
    }
    co_return outcome;
}

runtime::Task<Result<std::optional<UpdateOffer>>> Updater::check_update_for_updater() {
    auto found = co_await run_update_check();
    if (!found) co_return fail(std::move(found.error()));
    if (!*found) co_return std::optional<UpdateOffer>();
    co_return std::optional<UpdateOffer>(std::move((*found)->offer));
}

// Builds the details for display from the payload, through the same cached check as the updater.
runtime::Task<Result<std::optional<AppUpdateInfo>>> Updater::check_app_update() {
    auto found = co_await run_update_check();
    if (!found) co_return fail(std::move(found.error()));
    if (!*found) co_return std::optional<AppUpdateInfo>();
    const Payload& payload = (*found)->payload;
    auto settings = co_await read_settings();
    std::string lang = "en";
    // An unset language counts as Chinese, as does a value such as "zhtw"; other values choose
    // English.
    if (!settings.language || (settings.language->size() >= 2 && settings.language->starts_with("zh")))
        lang = "zh";
    AppUpdateInfo info;
    info.version = payload.version;
    info.current_version = settings_.running_version;
    info.pub_date = payload.pub_date;
    // For "fr" the order is en, zh, en, so a release with only Chinese notes still shows them. If
    // neither is present, the notes keep their default.
    for (const auto& key : {lang, std::string("zh"), std::string("en")}) {
        if (auto it = payload.notes.find(key); it != payload.notes.end()) {
            info.notes = it->second;
            break;
        }
    }
    info.mandatory = below_min_supported(payload.min_supported, settings_.running_version);
    auto key = platform_build_key();
    if (auto it = payload.files.find(key); it != payload.files.end()) info.size = it->second.size;
    auto lines = co_await order_update_lines();
    // The manual link needs both an entry for this platform and at least one line to build the
    // address from; otherwise it stays unset.
    if (auto it = payload.manual.find(key); it != payload.manual.end() && !lines.empty())
        info.manual_url = resolve_line_base_url(lines.front()) + "/" + it->second.path;
    co_return std::optional<AppUpdateInfo>(std::move(info));
}

}  // namespace norvane::updater
