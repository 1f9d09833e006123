/*
 * Turns the list of proxies into JSON text and back, and keeps that text in a private file.
 * Reading runs from the file through parse_applied_proxies to entry_from_json, and the first bad
 * entry fails the whole list, with its reason passed up and the file's name put in front. An empty
 * list is stored as no file at all, which reading turns back into an empty list.
 */
#include "src/core/sysopt/applied_record.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>

#include "src/platform/folders.hpp"
#include "src/platform/private_file.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::sysopt {

namespace {

using nlohmann::json;

// A record holds one or two proxies; anything near this size is not ours.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// A missing key and a value of another type give the same message; an empty string passes.
Result<std::string> text_field(const json& entry, const char* key) {
    auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) return fail(fmt::format("\"{}\" is not a text", key));
    return found->get<std::string>();
}

// The text has no "enable" field: an entry stands for a proxy that was turned on, so both kinds
// come back with it true.
Result<AppliedProxy> entry_from_json(const json& entry) {
    if (!entry.is_object()) return fail("an entry is not an object");
    auto kind = text_field(entry, "kind");
    if (!kind) return fail(kind.error());
    if (*kind == "fixed") {
        auto host = text_field(entry, "host");
        if (!host) return fail(host.error());
        auto bypass = text_field(entry, "bypass");
        if (!bypass) return fail(bypass.error());
        auto port = entry.find("port");
        // The order matters: the type is checked before the value is fetched, and the range before
        // it is narrowed. -1 is not unsigned and fails early; 65536 would become 0 in 16 bits, so
        // it is compared as 64 bits first. 0 is accepted.
        if (port == entry.end() || !port->is_number_unsigned() || port->get<std::uint64_t>() > 65535)
            return fail("\"port\" is not a port number");
        return sysproxy::Sysproxy{std::move(*host), std::move(*bypass), port->get<std::uint16_t>(), true};
    }
    if (*kind == "pac") {
        auto url = text_field(entry, "url");
        if (!url) return fail(url.error());
        return sysproxy::Autoproxy{std::move(*url), true};
    }
    return fail(fmt::format("unknown kind \"{}\"", *kind));
}

}  // namespace

std::string applied_proxies_json(const std::vector<AppliedProxy>& proxies) {
    json list = json::array();
    for (const auto& proxy : proxies) {
        if (const auto* fixed = std::get_if<sysproxy::Sysproxy>(&proxy)) {
            list.push_back(
                {{"kind", "fixed"}, {"host", fixed->host}, {"port", fixed->port}, {"bypass", fixed->bypass}});
        } else {
            list.push_back({{"kind", "pac"}, {"url", std::get<sysproxy::Autoproxy>(proxy).url}});
        }
    }
    return json{{"proxies", std::move(list)}}.dump() + "\n";
}

Result<std::vector<AppliedProxy>> parse_applied_proxies(std::string_view text) {
    // With exceptions off, bad text gives a discarded value instead of a throw.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) return fail("not JSON");
    auto list = doc.is_object() ? doc.find("proxies") : doc.end();
    if (list == doc.end() || !list->is_array()) return fail("\"proxies\" is not a list");
    std::vector<AppliedProxy> out;
    for (const auto& entry : *list) {
        auto proxy = entry_from_json(entry);
        if (!proxy) return fail(proxy.error());
        out.push_back(std::move(*proxy));
    }
    return out;
}

Result<std::vector<AppliedProxy>> read_applied_proxies(const std::filesystem::path& file) {
    auto text = platform::read_private_file(file, kMaxRecordBytes);
    if (!text) {
        // Only a missing file counts as empty. Other read errors go up, so an unreadable record is
        // not mistaken for having nothing to take off.
        if (text.error().code() == std::errc::no_such_file_or_directory) return std::vector<AppliedProxy>{};
        return fail(std::move(text.error()));
    }
    auto proxies = parse_applied_proxies(*text);
    if (!proxies) return fail(std::move(proxies.error()).context(files::quote_path(file) + " is damaged"));
    return proxies;
}

Status write_applied_proxies(const std::filesystem::path& file, const std::vector<AppliedProxy>& proxies) {
    // Comes before the folder is made, so clearing a record does not create one.
    if (proxies.empty()) return files::remove_file_if_exists_blocking(file);
    if (auto made = platform::create_private_dirs(file.parent_path()); !made) return made;
    return platform::write_private_file_atomic(file, applied_proxies_json(proxies));
}

}  // namespace norvane::sysopt
