/*
 * Keeps the whole settings store as one text file that is read, changed in memory and written back
 * for each change. A change goes through modify, which locks, loads, runs the caller's edit and
 * saves; a read goes through snapshot, which loads under a shared lock and saves nothing. In
 * between, parse_store and format_store turn the text into a sorted map of keys and back, and each
 * must accept what the other produces. No state stays in memory between calls, so every call sees
 * what other processes last saved.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "src/platform/folders.hpp"
#include "src/platform/private_file.hpp"
#include "src/platform/registry.hpp"

namespace norvane::platform::registry {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "norvane-registry 1";

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched: "Ä" and "ä" remain different names.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view hive_tag(Hive hive) {
    return hive == Hive::CurrentUser ? "HKCU" : "HKLM";
}

std::optional<Hive> hive_from_tag(std::string_view tag) {
    if (tag == "HKCU") return Hive::CurrentUser;
    if (tag == "HKLM") return Hive::LocalMachine;
    return std::nullopt;
}

// A key path with its components checked: no empty component, so "a\\b"
// and a leading or trailing separator are refused as the system would.
Result<std::string> normalized_key(std::string_view key) {
    // An empty name would fail in the loop as well; checking it here gives it a message of its
    // own.
    if (key.empty()) return fail("registry key name is empty");
    std::size_t start = 0;
    while (true) {
        std::size_t sep = key.find('\\', start);
        // A trailing separator is caught here: for "A\" the second round starts at 2, the length
        // of the text, where substr yields an empty part instead of throwing.
        std::string_view part = key.substr(start, sep == std::string_view::npos ? key.npos : sep - start);
        if (part.empty()) return fail(fmt::format("invalid registry key name \"{}\"", key));
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    // The spelling comes back unchanged, case included; folding the case is left to store_key, so
    // that ensure_key can record the name as the caller wrote it.
    return std::string(key);
}

// One key of the store. The hive and the spelling are kept here because the map's own key is
// lower-cased and could not give the original name back when the file is written.
struct KeyEntry {
    Hive hive;
    std::string name;  // as first created
    KeyValues values;
};

// Lowest byte first, whatever the byte order of the machine: 258 (0x0102) becomes the bytes 02 01
// 00 00.
std::string dword_bytes(std::uint32_t number) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
    return out;
}

// Reverses dword_bytes, starting from the highest byte. It reads four bytes without checking, so
// callers must make sure of the length first.
std::uint32_t dword_from_bytes(std::string_view bytes) {
    std::uint32_t number = 0;
    // Without the cast a byte such as 0xFF could be sign-extended, and the OR would then set all
    // the higher bits.
    for (int i = 3; i >= 0; --i) number = (number << 8) | static_cast<unsigned char>(bytes[i]);
    return number;
}

RawValue raw_from_value(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return {ValueType::Sz, *text};
    return {ValueType::Dword, dword_bytes(std::get<std::uint32_t>(value))};
}

std::string hex_bytes(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

// Nothing is returned for an odd number of digits or for a character that is not a hexadecimal
// digit; an empty text is valid and gives no bytes.
std::optional<std::string> bytes_from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        // Checking the end pointer matters: for "4g" the conversion succeeds with 4 but stops
        // after one character.
        if (ec != std::errc() || ptr != hex.data() + i + 2) return std::nullopt;
        out += static_cast<char>(value);
    }
    return out;
}

// Keyed by hive and the key's lower-case path, so that lookups ignore case
// and the file lists parents before their children.
using Store = std::map<std::string, KeyEntry>;

// The key "Software\Clash" of the current user becomes "HKCU\software\clash". Every lookup and
// insertion in a Store must use this form, or the same key could appear twice.
std::string store_key(Hive hive, std::string_view key) {
    return fmt::format("{}\\{}", hive_tag(hive), lower_ascii(key));
}

// Tabs separate fields and newlines end records, so neither may appear raw inside a field. The
// backslash is doubled to keep the result unambiguous: the key "a\new" is written as "a\\new" and
// not read back with a line break in it.
std::string escape_field(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::optional<std::string> unescape_field(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // A backslash as the last character has nothing to escape, so the field is refused rather
        // than guessed at, like an unknown escape below.
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case '0':
                out += '\0';
                break;
            default:
                return std::nullopt;
        }
    }
    return out;
}

// Empty fields are kept, also at the end of the line. A key's default value has an empty name and
// a value may have empty data, and their lines must still count six fields.
std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return fields;
}

void ensure_key(Store& store, Hive hive, std::string_view key) {
    // Parents first: a key exists only below existing parents.
    std::size_t sep = 0;
    // For "A\B\C" this adds "A" and then "A\B"; the full path follows after the loop. try_emplace
    // leaves an existing key alone, so its values and its first spelling survive.
    while ((sep = key.find('\\', sep)) != std::string_view::npos) {
        std::string_view parent = key.substr(0, sep);
        store.try_emplace(store_key(hive, parent), KeyEntry{hive, std::string(parent), {}});
        ++sep;
    }
    store.try_emplace(store_key(hive, key), KeyEntry{hive, std::string(key), {}});
}

// Strict on purpose of the callers: one bad line fails the whole load, and since modify then stops
// before saving, a damaged file is not overwritten with a partial store. An empty text gives an
// empty store.
Result<Store> parse_store(std::string_view text) {
    Store store;
    std::size_t line_no = 0;
    std::size_t pos = 0;
    auto damaged = [&] { return fail(fmt::format("registry store is damaged at line {}", line_no)); };
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        if (line_no == 1) {
            if (line != kHeader) return damaged();
            continue;
        }
        // Blank lines are skipped but still counted, so the line number in the error matches the
        // file.
        if (line.empty()) continue;
        auto fields = split_tabs(line);
        if (fields.size() < 3) return damaged();
        auto hive = hive_from_tag(fields[1]);
        auto key = unescape_field(fields[2]);
        // The name is checked as strictly as one from a caller, so a store in memory never holds a
        // key that the public functions would refuse to look up.
        if (!hive || !key || !normalized_key(*key)) return damaged();
        if (fields[0] == "K" && fields.size() == 3) {
            ensure_key(store, *hive, *key);
        } else if (fields[0] == "V" && fields.size() == 6) {
            auto name = unescape_field(fields[3]);
            auto data = unescape_field(fields[5]);
            if (!name || !data) return damaged();
            RawValue value;
            if (fields[4] == "sz") {
                value = {ValueType::Sz, *data};
            } else if (fields[4] == "dword") {
                std::uint32_t number = 0;
                auto [ptr, ec] = std::from_chars(data->data(), data->data() + data->size(), number);
                // Trailing characters and numbers beyond 32 bits are refused: 4294967296 gives a
                // range error instead of wrapping to 0.
                if (ec != std::errc() || ptr != data->data() + data->size()) return damaged();
                value = {ValueType::Dword, dword_bytes(number)};
            } else if (fields[4].starts_with("t")) {
                // Any other type: its number, then the bytes in hexadecimal.
                std::uint32_t type = 0;
                auto tag = fields[4].substr(1);
                auto [ptr, ec] = std::from_chars(tag.data(), tag.data() + tag.size(), type);
                auto bytes = bytes_from_hex(*data);
                if (ec != std::errc() || ptr != tag.data() + tag.size() || !bytes) return damaged();
                // The type number is not compared with the ones named in ValueType, so a type
                // without a name here survives a load and a save unchanged.
                value = {static_cast<ValueType>(type), std::move(*bytes)};
            } else {
                return damaged();
            }
            // A value line creates its key when no key line came before it. A name that occurs
            // twice in a key keeps the later value.
            ensure_key(store, *hive, *key);
            store.at(store_key(*hive, *key)).values.set(*name, std::move(value));
        } else {
            return damaged();
        }
    }
    if (line_no == 0 && !text.empty()) return damaged();
    return store;
}

std::string format_store(const Store& store) {
    std::string out(kHeader);
    out += '\n';
    for (const auto& [_, entry] : store) {
        std::string key = escape_field(entry.name);
        // Each key gets a line of its own even when it has values, so that a key without any is
        // still there after the next load.
        out += fmt::format("K\t{}\t{}\n", hive_tag(entry.hive), key);
        for (const auto& [name, value] : entry.values.items()) {
            if (value.type == ValueType::Sz) {
                out += fmt::format("V\t{}\t{}\t{}\tsz\t{}\n", hive_tag(entry.hive), key, escape_field(name),
                                   escape_field(value.data));
            } else if (value.type == ValueType::Dword && value.data.size() == 4) {
                // Only a number of exactly four bytes can be written in decimal. One stored with
                // the bytes 01 02 takes the general form below, type "t4" with data "0102", and is
                // read back with the same two bytes.
                out += fmt::format("V\t{}\t{}\t{}\tdword\t{}\n", hive_tag(entry.hive), key,
                                   escape_field(name), dword_from_bytes(value.data));
            } else {
                out += fmt::format("V\t{}\t{}\t{}\tt{}\t{}\n", hive_tag(entry.hive), key, escape_field(name),
                                   static_cast<std::uint32_t>(value.type), hex_bytes(value.data));
            }
        }
    }
    return out;
}

// Holds the store's lock file locked for one operation.
class StoreLock {
public:
    // The lock sits on a separate file because saving replaces registry.txt: a lock held on the
    // replaced file would not stop a process that opens the new one. Readers share the lock, a
    // writer holds it alone.
    static Result<StoreLock> take(const fs::path& dir, bool exclusive) {
        fs::path path = dir / "registry.lock";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return fail(Failure::from_errno(errno).context(
                fmt::format("failed to open the registry lock \"{}\"", path.string())));
        }
        // Owning the descriptor before locking means that the error return below closes it too.
        StoreLock lock(fd);
        while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            // A signal can interrupt the wait for another holder; that is no failure, so the wait
            // starts again.
            if (errno == EINTR) continue;
            return fail(Failure::from_errno(errno).context("failed to lock the registry store"));
        }
        return lock;
    }
    // The source gives up its descriptor. Otherwise its destructor would close it and release the
    // lock while the new owner still relies on it.
    StoreLock(StoreLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    StoreLock& operator=(StoreLock&&) = delete;
    ~StoreLock() {
        // Closing the descriptor also releases the flock, as no duplicate of it is made here.
        if (fd_ >= 0) ::close(fd_);
    }

private:
    explicit StoreLock(int fd) : fd_(fd) {}
    int fd_;
};

Result<Store> load_store(const fs::path& dir) {
    fs::path file = dir / "registry.txt";
    auto text = read_private_file(file, 16 * 1024 * 1024);
    if (!text) {
        // A store that was never written counts as empty; other read errors are passed on, so that
        // they are not mistaken for an empty store and saved over the user's settings.
        if (text.error().code() == std::errc::no_such_file_or_directory) return Store{};
        return fail(std::move(text.error()).context("failed to read the registry store"));
    }
    auto store = parse_store(*text);
    if (!store) return fail(std::move(store.error()).context(fmt::format("in \"{}\"", file.string())));
    return store;
}

Status save_store(const fs::path& dir, const Store& store) {
    auto written = write_private_file_atomic(dir / "registry.txt", format_store(store));
    if (!written) return fail(std::move(written.error()).context("failed to write the registry store"));
    return {};
}

// The order matters: the folder must exist before the lock file can be created in it, and the load
// must come after the lock, or a change saved by another process in between would be lost. The
// lock is held until the save has returned. An edit that fails leaves the file as it was.
template <class Edit>
Status modify(Edit edit) {
    auto dir = store_dir();
    if (!dir) return fail(dir.error());
    if (auto made = create_private_dirs(*dir); !made) return fail(made.error());
    auto lock = StoreLock::take(*dir, true);
    if (!lock) return fail(lock.error());
    auto store = load_store(*dir);
    if (!store) return fail(store.error());
    if (auto edited = edit(*store); !edited) return edited;
    return save_store(*dir, *store);
}

Result<Store> snapshot() {
    auto dir = store_dir();
    if (!dir) return fail(dir.error());
    std::error_code ec;
    // Reading does not create the folder; without one there is nothing stored yet.
    if (!fs::exists(*dir, ec)) return Store{};
    auto lock = StoreLock::take(*dir, false);
    if (!lock) return fail(lock.error());
    return load_store(*dir);
}

// A template so that it serves both the const list in get and the mutable one in set and erase.
template <class Items>
auto find_value(Items& items, std::string_view name) {
    std::string lowered = lower_ascii(name);
    return std::find_if(items.begin(), items.end(),
                        [&](const auto& v) { return lower_ascii(v.first) == lowered; });
}

}  // namespace

std::optional<RawValue> KeyValues::get(std::string_view name) const {
    auto it = find_value(items_, name);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void KeyValues::set(std::string_view name, RawValue value) {
    if (auto it = find_value(items_, name); it != items_.end()) {
        // Only the value is replaced; the name keeps its first spelling and its place in the list,
        // and so in the file.
        it->second = std::move(value);
    } else {
        items_.emplace_back(std::string(name), std::move(value));
    }
}

void KeyValues::erase(std::string_view name) {
    if (auto it = find_value(items_, name); it != items_.end()) items_.erase(it);
}

Result<fs::path> store_dir() {
    auto data = roaming_app_data_dir();
    if (!data) return fail(std::move(data.error()).context("failed to find the registry store"));
    return *data / "norvane-platform";
}

Status create_key(Hive hive, std::string_view key) {
    auto name = normalized_key(key);
    if (!name) return fail(name.error());
    return modify([&](Store& store) -> Status {
        ensure_key(store, hive, *name);
        return {};
    });
}

Status set_value(Hive hive, std::string_view key, std::string_view name, const Value& value) {
    return set_raw_value(hive, key, name, raw_from_value(value));
}

Status set_raw_value(Hive hive, std::string_view key, std::string_view name, const RawValue& value) {
    return update_key(hive, key, [&](KeyValues& values) -> Status {
        values.set(name, value);
        return {};
    });
}

// `edit` runs while the exclusive lock is held. It must not call other functions that open this
// store: they would lock through a new descriptor, which flock treats as a rival even within one
// process, and wait forever.
Status update_key(Hive hive, std::string_view key, const std::function<Status(KeyValues&)>& edit) {
    auto key_name = normalized_key(key);
    if (!key_name) return fail(key_name.error());
    return modify([&](Store& store) -> Status {
        ensure_key(store, hive, *key_name);
        return edit(store.at(store_key(hive, *key_name)).values);
    });
}

Result<std::optional<RawValue>> get_raw_value(Hive hive, std::string_view key, std::string_view name) {
    auto key_name = normalized_key(key);
    if (!key_name) return fail(key_name.error());
    auto store = snapshot();
    if (!store) return fail(store.error());
    auto it = store->find(store_key(hive, *key_name));
    // The empty optional is a successful answer meaning "not there", distinct from the failures
    // above.
    if (it == store->end()) return std::optional<RawValue>();
    return it->second.values.get(name);
}

Result<std::optional<Value>> get_value(Hive hive, std::string_view key, std::string_view name) {
    auto raw = get_raw_value(hive, key, name);
    if (!raw) return fail(raw.error());
    if (!*raw) return std::optional<Value>();
    const RawValue& value = **raw;
    // An expandable text is returned as stored, with its placeholders not expanded.
    if (value.type == ValueType::Sz || value.type == ValueType::ExpandSz)
        return std::optional<Value>(value.data);
    if (value.type == ValueType::Dword && value.data.size() == 4)
        return std::optional<Value>(dword_from_bytes(value.data));
    // Types that Value cannot carry are an error rather than "not there"; a Qword, for example,
    // reports type 11. get_raw_value reads them.
    return fail(
        fmt::format("registry value \"{}\" has type {}", name, static_cast<std::uint32_t>(value.type)));
}

Result<bool> key_exists(Hive hive, std::string_view key) {
    auto key_name = normalized_key(key);
    if (!key_name) return fail(key_name.error());
    auto store = snapshot();
    if (!store) return fail(store.error());
    return store->contains(store_key(hive, *key_name));
}

Status delete_value(Hive hive, std::string_view key, std::string_view name) {
    auto key_name = normalized_key(key);
    if (!key_name) return fail(key_name.error());
    return modify([&](Store& store) -> Status {
        auto it = store.find(store_key(hive, *key_name));
        // Unlike update_key, this does not create a missing key, though the store is still saved.
        if (it == store.end()) return {};
        it->second.values.erase(name);
        return {};
    });
}

Status delete_tree(Hive hive, std::string_view key) {
    auto key_name = normalized_key(key);
    if (!key_name) return fail(key_name.error());
    return modify([&](Store& store) -> Status {
        std::string self = store_key(hive, *key_name);
        // The separator at the end limits the match to real subkeys: deleting "Software\App" takes
        // "Software\App\Data" along but leaves "Software\AppData" alone. Parent keys stay, even
        // when nothing is left below them.
        std::string below = self + "\\";
        std::erase_if(store,
                      [&](const auto& item) { return item.first == self || item.first.starts_with(below); });
        return {};
    });
}

}  // namespace norvane::platform::registry
