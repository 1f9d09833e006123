/*
 * Turns a subscription link into a stored remote profile and, when that becomes the first current
 * profile, into the running configuration. resolve_deep_link unwraps and checks the link, makes
 * sure the profiles document can be saved, downloads, appends and commits, and only then announces
 * the result and touches the core. A failed step up to the commit returns early, so later ones can
 * rely on it. The profiles draft is taken before the download and discarded if the append fails.
 */
#include "src/feat/deep_link_import.hpp"

#include "libs/codec/outside_text.hpp"
#include "libs/logging/log.hpp"
#include "src/config/config.hpp"
#include "src/config/profiles/url.hpp"
#include "src/config/profiles_commit.hpp"
#include "src/core/notify/frontend_event.hpp"
#include "src/core/notify/refresh.hpp"
#include "src/feat/hooks.hpp"
#include "src/feat/profile_actions.hpp"
#include "src/feat/subscription.hpp"
#include "src/utils/scheme/deep_link.hpp"

namespace norvane::feat {

// Index 0 is the program's own name; the first match wins and later links are ignored.
std::optional<std::string> deep_link_argument(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (scheme::is_app_scheme_link(args[i])) return args[i];
    }
    return std::nullopt;
}

runtime::Task<Status> resolve_deep_link(std::string link) {
    // A link may arrive as the text of a one-element list: ["abc"] loses two bytes at each end and
    // becomes abc. Five bytes is the least that leaves one byte inside.
    if (link.size() >= 5 && link.front() == '[') {
        // link[2] is the first byte kept and link[size - 2] the first one cut off at the end; if
        // either is a UTF-8 continuation byte (10xxxxxx), the cut would split a character.
        auto inner = static_cast<unsigned char>(link[2]);
        auto last = static_cast<unsigned char>(link[link.size() - 2]);
        if ((inner & 0xC0) == 0x80 || (last & 0xC0) == 0x80) {
            NV_LOG_ERROR(Setup, "Invalid string slice boundaries");
            co_return fail("Invalid string slice boundaries");
        }
        link = link.substr(2, link.size() - 4);
    }
    // The link is another program's text: it is shown escaped wherever it goes.
    std::string masked = codec::escape_outside_text(scheme::mask_link_for_log(link));
    NV_LOG_DEBUG(Config, "received deep link: {}", masked);
    if (auto parsed = config::parse_url(link); !parsed) {
        std::string text = "failed to parse deep link: " + parsed.error().message() + ", param: " + masked;
        NV_LOG_ERROR(Setup, "{}", text);
        co_return fail(std::move(text));
    }
    // From here on the task returns an ok Status even when the import stops; the problem goes to
    // the log and, in the later steps, to a notice.
    auto deep = scheme::read_deep_link(link);
    if (!deep) {
        if (deep.error() == scheme::DeepLinkProblem::RefusedAddress) {
            NV_LOG_WARN(Config,
                        "refused deep link: only http and https subscription addresses are imported: {}",
                        masked);
        } else {
            NV_LOG_WARN(Config, "missing url parameter in deep link: {}", masked);
        }
        co_return Status{};
    }

    // Refused before the download: an import "profiles.yaml" cannot keep
    // would be shown as current, run by the core and gone at the next start.
    if (auto savable = co_await config::check_document_save(config::StoredDocument::Profiles); !savable) {
        NV_LOG_ERROR(Config, "failed to import subscription url: {}", savable.error().render());
        notify::send_notice(notify::NoticeStatus::ImportSubUrlError, savable.error().message());
        co_return Status{};
    }
    auto draft = co_await config::Config::profiles();
    // Noted before the append, which may make the new item current.
    bool had_current = draft.latest()->current.has_value();
    auto item = co_await fetch_remote_profile_item(deep->url, deep->name, std::nullopt, std::nullopt);
    if (!item) {
        // The whole chain: the cause (time-out, refused redirect, size limit...) is what helps.
        std::string text = config::mask_urls_in_text(item.error().render());
        NV_LOG_ERROR(Config, "failed to parse profile from url: {}", text);
        notify::send_notice(notify::NoticeStatus::ImportSubUrlError, text);
        co_return Status{};
    }
    // The uid and the created chain items are read here because the item is moved away below.
    std::string uid = item->uid.value_or("");
    auto created = created_chain_uids(*item, std::nullopt);
    if (auto stored = co_await config::append_profile_item(std::move(*item)); !stored) {
        NV_LOG_ERROR(Config, "failed to import subscription url: {}", stored.error().message());
        draft.discard();
        co_await discard_created_chain_items(std::move(created));
        notify::send_notice(notify::NoticeStatus::ImportSubUrlError, stored.error().message());
        co_return Status{};
    }
    if (auto saved = co_await config::commit_profiles_draft(); !saved) {
        NV_LOG_ERROR(Config, "failed to save imported subscription: {}", saved.error().render());
        notify::send_notice(notify::NoticeStatus::ImportSubUrlError, saved.error().message());
        co_return Status{};
    }
    co_await refresh_profile_timer_hook();
    notify::send_notice(notify::NoticeStatus::ImportSubUrlOk, "");
    notify::announce_frontend_refresh(notify::RefreshKind::Pallow);
    notify::send_frontend_event(notify::ProfileChanged{uid});

    // An import that did not become the first current profile leaves the running core alone; only
    // the tray is refreshed.
    if (uid.empty() || had_current || draft.latest()->current != uid) {
        co_await refresh_tray_after_profile_change();
        co_return Status{};
    }
    NV_LOG_INFO(Config, "Deep link import set current profile; refreshing core config");
    // Forced, so that an update made just before does not cause this one to be skipped.
    auto outcome = co_await update_config_with_force(true);
    // The import is already committed, so a failure to apply it is reported and not undone.
    if (!outcome) {
        NV_LOG_ERROR(Config, "Apply config error: {}", outcome.error().render());
        notify::send_notice(notify::NoticeStatus::UpdateFailed, outcome.error().message());
    } else if (outcome->status == ValidationOutcome::Status::Valid) {
        notify::announce_frontend_refresh(notify::RefreshKind::Clash);
    } else {
        std::string text = ipc::display_validation_outcome(*outcome);
        NV_LOG_WARN(Config, "Apply config failed: {}", text);
        notify::send_notice(notify::NoticeStatus::ConfigValidateError, text);
    }
    // The new current profile's name and nodes show in the tray without a restart.
    co_await refresh_tray_after_profile_change();
    co_return Status{};
}

}  // namespace norvane::feat
