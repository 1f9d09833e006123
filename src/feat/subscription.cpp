/*
 * Downloads a subscription and turns the reply into a remote profile item, together with the chain
 * items it links to. The address, status, headers and body are dealt with before the missing chain
 * items are created, since that step is the first to store something. If one of them cannot be
 * stored, those created before it are taken out again. The finished item is returned without being
 * stored, so a caller that gives it up can collect the new chain uids with created_chain_uids and
 * hand them to discard_created_chain_items.
 */
#include "src/feat/subscription.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "libs/codec/ascii.hpp"
#include "libs/codec/text.hpp"
#include "libs/codec/utf8.hpp"
#include "libs/logging/log.hpp"
#include "libs/values/decimal.hpp"
#include "libs/values/yaml.hpp"
#include "src/config/config.hpp"
#include "src/config/header_params.hpp"
#include "src/config/profiles/import_record.hpp"
#include "src/config/profiles/store.hpp"
#include "src/config/profiles/url.hpp"
#include "src/config/profiles_commit.hpp"
#include "src/enhance/templates.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::feat {

namespace {

using config::PrfItem;
using config::PrfOption;

// A header value counts only when it is visible ASCII or tabs throughout.
std::string header_text(std::string_view value) {
    for (unsigned char c : value) {
        // One byte outside the range drops the whole value instead of shortening it.
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return {};
    }
    return std::string(value);
}

// Visible ASCII stands for itself; any other byte is written "\x" and hex.
std::string escaped_header_text(std::string_view value) {
    std::string out;
    for (unsigned char c : value) {
        if (c == '\t' || (c >= 0x20 && c <= 0x7E)) {
            out += static_cast<char>(c);
        } else {
            // The bytes C3 A9 become the eight characters \xc3\xa9, so the result is plain ASCII
            // whatever the server sent.
            out += fmt::format("\\x{:x}", c);
        }
    }
    return out;
}

// Removes all quotes at both ends, paired or not. The result is a view into the caller's text,
// which must outlive it.
std::string_view strip_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> read_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as the product would wrap unnoticed. For 18446744073709551615
        // the last step has value 1844674407370955161 and digit 5, which just fits; with digit 6
        // the bound drops to 1844674407370955160 and the number is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string_view strip_byte_order_marks(std::string_view body) {
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (body.starts_with(kBom)) body.remove_prefix(kBom.size());
    return body;
}

// The body must be one YAML mapping naming proxies or providers; its values
// are not built, so a large subscription is checked at the parser's pace.
Status check_profile_body(std::string_view body) {
    auto keys = values::yaml_top_level_keys(body);
    if (!keys) return fail(std::move(keys.error()).context("the remote profile data is invalid yaml"));
    for (const auto& key : *keys) {
        if (key == "proxies" || key == "proxy-providers") return {};
    }
    return fail("profile does not contain `proxies` or `proxy-providers`");
}

// Stores a new chain item and gives its uid.
runtime::Task<Result<std::string>> store_chain_item(PrfItem item) {
    // Copied out first, because the item is moved away in the next statement.
    std::string uid = item.uid.value_or("");
    if (auto stored = co_await config::append_profile_item(std::move(item)); !stored)
        co_return std::unexpected(std::move(stored.error()));
    co_return uid;
}

}  // namespace

runtime::Task<Status> create_missing_chain_items(PrfOption& option, std::vector<std::string>& created) {
    struct Link {
        // Points into the caller's `option`, so a new uid is written straight into the field that
        // was empty.
        std::optional<std::string>* field;
        PrfItem (*make)();
    };
    const Link links[] = {
        {&option.merge, [] { return enhance::merge_template_text(); }},
        {&option.script, [] { return enhance::script_template_text(); }},
        {&option.rules, &enhance::rules_template_text},
        {&option.proxies, &enhance::proxies_template_text},
        {&option.groups, &enhance::groups_template_text},
    };
    for (const Link& link : links) {
        // A link that is already set is kept, and no item is made for it.
        if (*link.field) continue;
        auto stored = co_await store_chain_item(link.make());
        if (!stored) {
            // The exchange leaves `created` empty, so the caller cannot discard the same items
            // twice. If merge and script were stored and rules fails, both are removed here.
            co_await discard_created_chain_items(std::exchange(created, {}));
            co_return std::unexpected(std::move(stored.error()));
        }
        // The uid is copied into the list before the next statement moves it into the option; the
        // other way round the list would receive a moved-from string.
        created.push_back(*stored);
        *link.field = std::move(*stored);
    }
    co_return Status{};
}

std::vector<std::string> created_chain_uids(const PrfItem& item, const std::optional<PrfOption>& given) {
    std::vector<std::string> out;
    if (!item.option) return out;
    for (auto field : {&PrfOption::merge, &PrfOption::script, &PrfOption::rules, &PrfOption::proxies,
                       &PrfOption::groups}) {
        const auto& uid = (*item.option).*field;
        // A uid that the item has but the given option lacked was made during the import. If
        // `given` names only merge and the item has all five links, four uids are returned;
        // without `given`, all five.
        if (uid && !(given && (*given).*field)) out.push_back(*uid);
    }
    return out;
}

// Cleans up as far as it can: failures are logged and not returned, so the caller can still report
// the error that led here. The entries leave the document first, then their files are deleted.
runtime::Task<void> discard_created_chain_items(std::vector<std::string> uids) {
    if (uids.empty()) co_return;
    std::vector<std::string> file_names;
    auto draft = co_await config::Config::profiles();
    auto taken = co_await draft.with_data_modify(
        [&](config::IProfiles copy) -> runtime::Task<Result<config::IProfiles>> {
            if (copy.items) {
                std::erase_if(*copy.items, [&](const PrfItem& item) {
                    bool created = item.uid && std::find(uids.begin(), uids.end(), *item.uid) != uids.end();
                    // The file name is noted while the entry still exists; once it is erased,
                    // nothing here links the uid to its file.
                    if (created && item.file) file_names.push_back(*item.file);
                    return created;
                });
            }
            co_return copy;
        });
    if (!taken)
        NV_LOG_WARN(Config, "failed to take out the chain items of a failed import: {}",
                    taken.error().render());
    std::vector<std::string> removed_names;
    for (const auto& name : file_names) {
        auto path = config::profile_file_path(name);
        if (!path) continue;
        if (auto removed = co_await files::remove_file_if_exists(*path); !removed) {
            NV_LOG_WARN(Config, "failed to remove a chain file of a failed import {}: {}", path->string(),
                        removed.error().render());
        } else {
            // Only names whose removal succeeded are released; a file that could not be deleted
            // keeps its name out of this list.
            removed_names.push_back(name);
        }
    }
    co_await config::release_import_files(std::move(removed_names));
}

std::uint64_t unix_now_seconds() {
    // Wall-clock time, because the value is kept with the item and a steady-clock reading would
    // mean nothing after a restart.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

net::HttpClientOptions subscription_request_options(const std::optional<PrfOption>& option) {
    net::HttpClientOptions out;
    out.timeout = kDefaultSubscriptionTimeout;
    out.max_body_bytes = kMaxSubscriptionBytes;
    if (!option) return out;
    // When both flags are set, the program's own proxy wins over the system one.
    if (option->self_proxy.value_or(false)) {
        out.proxy = net::ProxyChoice::Localhost;
    } else if (option->with_proxy.value_or(false)) {
        out.proxy = net::ProxyChoice::System;
    }
    out.user_agent = option->user_agent;
    // Zero counts as not set and keeps the default timeout.
    if (option->timeout_seconds && *option->timeout_seconds != 0) {
        // Far beyond any useful wait; keeps the millisecond count in range.
        std::uint64_t seconds = std::min<std::uint64_t>(*option->timeout_seconds, 1ull << 31);
        out.timeout = std::chrono::seconds(seconds);
    }
    out.danger_accept_invalid_certs = option->danger_accept_invalid_certs.value_or(false);
    return out;
}

// Tries `filename*`, then `filename`. The last part of the URL is used only when the header is
// absent altogether; a header with neither parameter gives no name.
std::optional<std::string> name_from_response(const net::HeaderMap& headers, std::string_view url) {
    if (auto disposition = headers.get("content-disposition")) {
        std::string text = escaped_header_text(*disposition);
        std::string_view value = strip_quotes(text);
        if (auto star = config::parse_header_params(value, "filename*")) {
            std::string decoded = codec::percent_decode(*star);
            if (!codec::is_valid_utf8(decoded)) decoded.clear();
            // Drops the charset and language prefix: UTF-8''a%20b.yaml is decoded to UTF-8''a
            // b.yaml and cut to a b.yaml. Bytes that are not valid UTF-8 give an empty name, not a
            // fall back to `filename`.
            std::size_t cut = decoded.rfind("''");
            if (cut != std::string::npos) decoded.erase(0, cut + 2);
            return decoded;
        }
        if (auto plain = config::parse_header_params(value, "filename"))
            return std::string(strip_quotes(*plain));
        return std::nullopt;
    }
    // The query is cut off before the last slash is sought, since it may contain slashes itself. A
    // path ending in /my%20sub?x=1 gives "my sub", and one ending in a slash gives an empty name.
    std::string_view head = url.substr(0, url.find('?'));
    std::size_t slash = head.rfind('/');
    std::string_view last = slash == std::string_view::npos ? head : head.substr(slash + 1);
    return codec::utf8_lossy(codec::percent_decode(last));
}

std::optional<config::PrfExtra> usage_from_headers(const net::HeaderMap& headers) {
    for (const auto& [name, value] : headers.entries()) {
        std::string lower = codec::ascii_lower(name);
        // Header names are compared in lower case, and a prefixed form ending in
        // -subscription-userinfo counts too. The first match is final, and fields it lacks are
        // stored as 0.
        if (lower != "subscription-userinfo" && !lower.ends_with("-subscription-userinfo")) continue;
        std::string text = header_text(value);
        config::PrfExtra extra;
        extra.upload = config::find_header_param(text, "upload").value_or(0);
        extra.download = config::find_header_param(text, "download").value_or(0);
        extra.total = config::find_header_param(text, "total").value_or(0);
        extra.expire = config::find_header_param(text, "expire").value_or(0);
        return extra;
    }
    return std::nullopt;
}

runtime::Task<Result<PrfItem>> fetch_remote_profile_item(std::string url, std::optional<std::string> name,
                                                         std::optional<std::string> desc,
                                                         std::optional<PrfOption> option) {
    auto parsed = config::parse_subscription_url(url);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    // This one form serves for the request, for the name taken from the path and as the stored
    // URL.
    std::string canonical = parsed->href();

    auto response = co_await net::fetch_with_tls_fallback(canonical, subscription_request_options(option));
    if (!response) {
        // The pause only delays the error; nothing is fetched again here.
        co_await runtime::sleep_for(std::chrono::milliseconds(100));
        co_return fail(std::move(response.error()).context("failed to fetch remote profile"));
    }
    if (response->status < 200 || response->status > 299) {
        std::string status = net::status_text(response->status);
        // A text that is just the number means no phrase is known for the status.
        if (status == std::to_string(response->status)) status += " <unknown status code>";
        co_return fail(fmt::format("failed to fetch remote profile with status {}", status));
    }

    const auto& headers = response->headers;
    std::optional<config::PrfExtra> extra = usage_from_headers(headers);
    std::optional<std::string> response_name = name ? std::nullopt : name_from_response(headers, canonical);

    std::optional<std::uint64_t> update_interval = option ? option->update_interval : std::nullopt;
    if (!update_interval) {
        if (auto hours = headers.get("profile-update-interval")) {
            // The user's own interval goes first. The header's number is multiplied by 60, so 24
            // becomes 1440, and saturation keeps a huge value from wrapping round to a small one.
            // A malformed number leaves the interval unset.
            if (auto n = read_unsigned(header_text(*hours))) update_interval = values::saturating_mul(*n, 60);
        }
    }
    std::optional<std::string> home;
    if (auto page = headers.get("profile-web-page-url")) {
        std::string text = header_text(*page);
        if (!text.empty()) home = config::normalize_http_url(text);
    }

    auto uid = config::new_profile_uid('R');
    if (!uid) co_return std::unexpected(std::move(uid.error()));

    // A view into `response`, which lives in this coroutine's frame to the end, so the check below
    // can use it without copying a large body.
    std::string_view body = strip_byte_order_marks(response->body);
    if (auto ok = co_await runtime::run_blocking([body] { return check_profile_body(body); }); !ok)
        co_return std::unexpected(std::move(ok.error()));

    PrfOption item_option;
    if (option) {
        // The fetch settings the user chose travel with the item.
        item_option.user_agent = option->user_agent;
        item_option.with_proxy = option->with_proxy;
        item_option.self_proxy = option->self_proxy;
        item_option.timeout_seconds = option->timeout_seconds;
        item_option.danger_accept_invalid_certs = option->danger_accept_invalid_certs;
        item_option.merge = option->merge;
        item_option.script = option->script;
        item_option.rules = option->rules;
        item_option.proxies = option->proxies;
        item_option.groups = option->groups;
    }
    item_option.update_interval = update_interval;
    // Only an explicit false turns automatic updates off; an absent option or an unset flag gives
    // true.
    item_option.allow_auto_update = !(option && option->allow_auto_update == false);

    std::vector<std::string> created;
    // Placed after the checks, so a bad reply leaves no chain items behind. On failure the
    // function has already removed its own items, and nothing is left to undo here.
    if (auto linked = co_await create_missing_chain_items(item_option, created); !linked)
        co_return std::unexpected(std::move(linked.error()));

    PrfItem item;
    item.uid = *uid;
    item.itype = "remote";
    if (name) {
        item.name = std::move(name);
    } else {
        item.name = config::default_remote_profile_name(std::move(response_name));
    }
    // Built from the new uid, so a name supplied by the server has no influence on the path.
    item.file = *uid + ".yaml";
    item.desc = std::move(desc);
    item.url = std::move(canonical);
    item.extra = extra;
    item.updated = unix_now_seconds();
    item.option = std::move(item_option);
    item.home = std::move(home);
    // Copied, because the view ends with `response` when this coroutine returns.
    item.file_data = std::string(body);
    co_return item;
}

}  // namespace norvane::feat
