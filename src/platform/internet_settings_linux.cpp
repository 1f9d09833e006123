/*
 * Answers the WindowsCalls interface from the registry store and keeps a log file of what was
 * written. A call to StoreCalls first takes a fault set for it, and only without one reads or
 * changes the store; write_connection and the two notifications then add a line to the log. Tests
 * prepare entries and faults through the free functions and look at the results through
 * read_write_log and ras_entry_settings. The objects keep no state of their own, so everything
 * lies in the store and the log, where another process using the same store meets it too.
 */
#include "src/platform/internet_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "src/platform/folders.hpp"
#include "src/platform/private_file.hpp"
#include "src/platform/registry.hpp"

namespace norvane::platform::internet_settings {

namespace {

using registry::Hive;
using registry::RawValue;
using registry::ValueType;

constexpr std::string_view kSettingsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// Entries and faults lie outside the Internet Settings key, so deleting that key leaves both in
// place.
constexpr std::string_view kRasKey = "Software\\Norvane Platform\\RAS";
constexpr std::string_view kFaultsKey = "Software\\Norvane Platform\\Faults";

// write_connection and ras_entry_settings both build the key here; they have to agree on it for a
// written entry to be found again.
std::string connections_key(std::string_view name) {
    return fmt::format("{}\\Connections\\{}", kRasKey, name);
}

// Lowest byte first, as a REG_DWORD is stored: 258 (0x0102) becomes 02 01 00 00.
RawValue dword_value(std::uint32_t n) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return {ValueType::Dword, bytes};
}

// The reverse of dword_value, starting from the highest byte. A missing value or one that is not
// four bytes long reads as 0. Without the cast to unsigned char a byte of 0x80 or more would be
// sign-extended and spoil the higher bits.
std::uint32_t dword_of(const std::optional<RawValue>& v) {
    if (!v || v->data.size() != 4) return 0;
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(v->data[i]);
    return n;
}

// The code of a fault set for `call`, used up once; 0 when none is set.
std::uint32_t take_fault(std::string_view call) {
    auto present = registry::get_raw_value(Hive::CurrentUser, kFaultsKey, call);
    if (!present || !*present) return 0;
    std::uint32_t code = 0;
    (void)registry::update_key(Hive::CurrentUser, kFaultsKey, [&](registry::KeyValues& values) -> Status {
        // Looked up again inside the update, since another process may have used up or cleared the
        // fault after the first look; the call then passes.
        auto value = values.get(call);
        if (!value) return {};
        // "<code> <times> <skip>"
        unsigned numbers[3] = {0, 0, 0};
        std::string_view text = value->data;
        // Fields that are missing stay 0, so a text of just "5" means code 5 with no skip and no
        // end.
        for (unsigned& n : numbers) {
            auto space = text.find(' ');
            std::string_view field = text.substr(0, space);
            std::from_chars(field.data(), field.data() + field.size(), n);
            if (space == std::string_view::npos) break;
            text.remove_prefix(space + 1);
        }
        auto [fault_code, times, skip] = numbers;
        // Skips are used up before failures. With "5 2 1" the first call passes and leaves "5 2
        // 0", the second fails and leaves "5 1 0", the third fails and erases the value, and the
        // fourth passes.
        if (skip > 0) {
            values.set(call, {ValueType::Sz, fmt::format("{} {} {}", fault_code, times, skip - 1)});
            return {};
        }
        code = fault_code;
        // With times at 0 neither branch runs: the value stays and the call fails until the fault
        // is cleared or replaced.
        if (times == 1) {
            values.erase(call);
        } else if (times > 1) {
            values.set(call, {ValueType::Sz, fmt::format("{} {} 0", fault_code, times - 1)});
        }
        return {};
    });
    return code;
}

Result<std::filesystem::path> log_path() {
    auto dir = registry::store_dir();
    if (!dir) return fail(dir.error());
    return *dir / "wininet.log";
}

// A line that cannot be written is dropped without a word: the change it tells of is already in
// the store, and the call's answer must not depend on the log.
void append_log(const std::string& line) {
    auto path = log_path();
    if (!path) return;
    if (!create_private_dirs(path->parent_path())) return;
    // O_APPEND puts each line at the end the file has at that moment, whoever wrote last.
    // O_NOFOLLOW refuses a symbolic link in the log's place.
    int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    std::string text = line + "\n";
    // One write per line, so lines of concurrent writers never interleave.
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// Holds no handle or copy: each query goes to the store, so a key opened earlier still shows later
// changes. The type crosses over as its bare number, so the numbers of ValueType have to be those
// the reader compares with. A value that cannot be read looks the same as a missing one.
class StoreKey final : public sysproxy::SettingsKey {
public:
    std::optional<sysproxy::RegistryValue> query(std::string_view name) override {
        auto value = registry::get_raw_value(Hive::CurrentUser, kSettingsKey, name);
        if (!value || !*value) return std::nullopt;
        return sysproxy::RegistryValue{static_cast<std::uint32_t>((*value)->type), std::move((*value)->data)};
    }
};

std::vector<std::string> split_multi(std::string_view data) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t nul = data.find('\0', start);
        std::string_view item = data.substr(start, nul == std::string_view::npos ? data.npos : nul - start);
        // An empty item is the end mark of the list: "A\0B\0\0" gives A and B. An empty name
        // therefore hides every name after it.
        if (item.empty()) break;
        out.emplace_back(item);
        if (nul == std::string_view::npos) break;
        start = nul + 1;
    }
    return out;
}

std::vector<std::string> stored_entries() {
    auto value = registry::get_raw_value(Hive::CurrentUser, kRasKey, "Entries");
    if (!value || !*value || (*value)->type != ValueType::MultiSz) return {};
    return split_multi((*value)->data);
}

// Collects the options first and writes afterwards, so an unknown option is refused before
// anything has changed. The pointers lead into `list`, and a null one means the option was not
// given, which differs from an empty text. Of an option given twice, the last counts.
std::uint32_t write_connection(const sysproxy::PerConnOptionList& list) {
    std::optional<std::uint32_t> flags;
    const std::string* server = nullptr;
    const std::string* bypass = nullptr;
    const std::string* url = nullptr;
    for (const auto& option : list.options) {
        switch (option.option) {
            case sysproxy::kPerConnFlags:
                flags = option.number;
                break;
            case sysproxy::kPerConnProxyServer:
                server = &option.text;
                break;
            case sysproxy::kPerConnProxyBypass:
                bypass = &option.text;
                break;
            case sysproxy::kPerConnAutoconfigUrl:
                url = &option.text;
                break;
            default:
                return 87;  // ERROR_INVALID_PARAMETER
        }
    }
    Status stored;
    if (!list.connection) {
        stored =
            registry::update_key(Hive::CurrentUser, kSettingsKey, [&](registry::KeyValues& values) -> Status {
                if (flags) {
                    // The default connection keeps no flags number, only what the flags mean for
                    // the values: 3 has the proxy bit and gives ProxyEnable 1, while 1 gives 0.
                    values.set("ProxyEnable", dword_value((*flags & sysproxy::kProxyTypeProxy) ? 1 : 0));
                    // Windows drops the PAC address when the PAC flag is off.
                    if (!(*flags & sysproxy::kProxyTypeAutoProxyUrl)) values.erase("AutoConfigURL");
                }
                if (server) values.set("ProxyServer", {ValueType::Sz, *server});
                if (bypass) values.set("ProxyOverride", {ValueType::Sz, *bypass});
                // Has to come after the flags: an address given in the same list would otherwise
                // be erased when the PAC flag is off.
                if (url) values.set("AutoConfigURL", {ValueType::Sz, *url});
                return {};
            });
    } else {
        stored = registry::update_key(Hive::CurrentUser, connections_key(*list.connection),
                                      [&](registry::KeyValues& values) -> Status {
                                          // An entry keeps its flags as the whole number, and
                                          // switching them off erases none of its texts; an
                                          // earlier server stays readable.
                                          if (flags) values.set("Flags", dword_value(*flags));
                                          if (server) values.set("ProxyServer", {ValueType::Sz, *server});
                                          if (bypass) values.set("ProxyOverride", {ValueType::Sz, *bypass});
                                          if (url) values.set("AutoConfigURL", {ValueType::Sz, *url});
                                          return {};
                                      });
    }
    // Returns before the log is touched, so a write the store refused leaves no line.
    if (!stored) return 1450;  // ERROR_NO_SYSTEM_RESOURCES
    // The fields come in this fixed order whatever the order of the options, as tests compare
    // whole lines. An option given with an empty text still shows, as in " url=".
    std::string line = fmt::format("set {}", list.connection ? *list.connection : "default");
    if (flags) line += fmt::format(" flags={}", *flags);
    if (server) line += fmt::format(" server={}", *server);
    if (bypass) line += fmt::format(" bypass={}", *bypass);
    if (url) line += fmt::format(" url={}", *url);
    append_log(line);
    return 0;
}

class StoreCalls final : public sysproxy::WindowsCalls {
public:
    Result<std::unique_ptr<sysproxy::SettingsKey>> open_internet_settings_key() override {
        if (auto code = take_fault("RegOpenKeyEx"))
            return fail(Failure::from_errno(static_cast<int>(code)).context("RegOpenKeyEx"));
        // Checked here because StoreKey reports a missing key only as missing values, which a
        // reader could not tell from settings that were never made.
        auto exists = registry::key_exists(Hive::CurrentUser, kSettingsKey);
        if (!exists) return fail(exists.error());
        if (!*exists) return fail(Failure::from_errno(ENOENT));
        return std::unique_ptr<sysproxy::SettingsKey>(std::make_unique<StoreKey>());
    }

    sysproxy::CallAnswer internet_set_option(std::uint32_t option,
                                             const sysproxy::PerConnOptionList* list) override {
        if (option == sysproxy::kOptionPerConnectionOption) {
            if (!list) return 87;
            // The connection is part of the name, so a fault can hit one entry and let the others
            // through. It is taken before the write: a failing call changes nothing and logs
            // nothing.
            std::string call =
                fmt::format("InternetSetOption:{}", list->connection ? *list->connection : "default");
            if (auto code = take_fault(call)) return code;
            return write_connection(*list);
        }
        if (option == sysproxy::kOptionProxySettingsChanged || option == sysproxy::kOptionRefresh) {
            if (auto code = take_fault(fmt::format("InternetSetOption:{}", option))) return code;
            append_log(fmt::format("notify {}", option));
            return 0;
        }
        return 12009;  // ERROR_INTERNET_INVALID_OPTION
    }

    // Made for a caller that asks twice: a buffer too small for the names gets the size needed,
    // for three entries 3 * kRasEntryNameSize, and the second call with that size gets the names.
    // No entries is a success at once, whatever the buffer. The list is read anew each time, so it
    // may differ between the two calls.
    sysproxy::RasEnumAnswer ras_enum_entries(std::uint32_t buffer_bytes) override {
        if (auto code = take_fault("RasEnumEntries")) return {code, 0, 0, {}};
        auto names = stored_entries();
        auto count = static_cast<std::uint32_t>(names.size());
        std::uint32_t needed = count * sysproxy::kRasEntryNameSize;
        if (count == 0) return {0, 0, 0, {}};
        if (buffer_bytes < needed) return {sysproxy::kErrorBufferTooSmall, needed, count, {}};
        return {0, needed, count, std::move(names)};
    }

    // There is no heap behind these three; they exist so that faults can be set for them. The
    // first and last hand back the fault's code, with 0 for success, while heap_alloc tells only
    // whether it worked.
    std::uint32_t get_process_heap() override { return take_fault("GetProcessHeap"); }
    bool heap_alloc(std::uint32_t) override { return take_fault("HeapAlloc") == 0; }
    std::uint32_t heap_free() override { return take_fault("HeapFree"); }
};

}  // namespace

std::shared_ptr<sysproxy::WindowsCalls> make_windows_calls() {
    return std::make_shared<StoreCalls>();
}

// {"VPN", "Dial"} is stored as "VPN\0Dial\0\0", and an empty list as a single NUL, which reads
// back as no entries. It replaces the earlier list but leaves the settings already written for
// entries that are no longer in it.
Status set_ras_entries(const std::vector<std::string>& names) {
    std::string data;
    for (const auto& name : names) {
        data += name;
        data += '\0';
    }
    data += '\0';
    return registry::set_raw_value(Hive::CurrentUser, kRasKey, "Entries", {ValueType::MultiSz, data});
}

// Writes the text that take_fault parses and counts down. A second fault for the same call
// replaces the first together with its remaining counts.
Status inject_fault(std::string_view call, std::uint32_t code, std::uint32_t times, std::uint32_t skip) {
    return registry::set_value(Hive::CurrentUser, kFaultsKey, call,
                               fmt::format("{} {} {}", code, times, skip));
}

Status clear_faults() {
    return registry::delete_tree(Hive::CurrentUser, kFaultsKey);
}

Result<std::vector<std::string>> read_write_log() {
    auto path = log_path();
    if (!path) return fail(path.error());
    auto text = read_private_file(*path, 16 * 1024 * 1024);
    if (!text) {
        // No file yet means nothing was written, so it reads as an empty log; clear_write_log
        // leaves this state behind.
        if (text.error().code() == std::errc::no_such_file_or_directory) return std::vector<std::string>{};
        return fail(text.error());
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        lines.push_back(text->substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

Status clear_write_log() {
    auto path = log_path();
    if (!path) return fail(path.error());
    std::error_code ec;
    // Removing a file that is not there sets no error, so clearing twice is fine.
    std::filesystem::remove(*path, ec);
    if (ec) return fail(Failure::from_error_code(ec).context("failed to clear the write log"));
    return {};
}

Result<std::optional<ConnectionSettings>> ras_entry_settings(std::string_view name) {
    std::string key = connections_key(name);
    auto exists = registry::key_exists(Hive::CurrentUser, key);
    if (!exists) return fail(exists.error());
    // Tells whether the entry was ever written, not whether it is in the phonebook: a listed entry
    // without a write gives nothing.
    if (!*exists) return std::optional<ConnectionSettings>();
    ConnectionSettings out;
    // A missing value and one that cannot be read both come back as an empty text.
    auto text = [&](std::string_view value_name) -> std::string {
        auto v = registry::get_raw_value(Hive::CurrentUser, key, value_name);
        return v && *v ? (*v)->data : std::string();
    };
    auto flags = registry::get_raw_value(Hive::CurrentUser, key, "Flags");
    out.flags = flags ? dword_of(*flags) : 0;
    out.server = text("ProxyServer");
    out.bypass = text("ProxyOverride");
    out.autoconfig_url = text("AutoConfigURL");
    return std::optional<ConnectionSettings>(std::move(out));
}

}  // namespace norvane::platform::internet_settings
