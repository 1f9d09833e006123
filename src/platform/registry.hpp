#pragma once
// The per-user settings store that stands in for the system registry. Keys
// are backslash-separated paths ("Software\Classes\Clash") compared without
// regard to ASCII case; each key holds named values (the empty name is the
// key's default value) with a type as the system numbers them (texts,
// numbers in either byte order, multi-texts, bytes). Creating a key creates
// its parents. The store is one file in a folder of the user's data folder;
// every change is a read-modify-write under a file lock, replaced atomically,
// so processes of the same user can share it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/runtime/failure.hpp"

namespace norvane::platform::registry {

enum class Hive : std::uint8_t { CurrentUser, LocalMachine };

using Value = std::variant<std::string, std::uint32_t>;

// Value types with the system's numbers.
enum class ValueType : std::uint32_t {
    None = 0,
    Sz = 1,
    ExpandSz = 2,
    Binary = 3,
    Dword = 4,
    DwordBigEndian = 5,
    MultiSz = 7,
    Qword = 11,
};

// A value with its type: texts as UTF-8 (the items of a multi-text separated
// by NUL), numbers as their bytes in the order the type says; the bytes are
// kept as given, so a number of the wrong length can be stored too.
struct RawValue {
    ValueType type = ValueType::None;
    std::string data;
    friend bool operator==(const RawValue&, const RawValue&) = default;
};

// The values of one key during update_key; names compared without regard to
// ASCII case.
class KeyValues {
public:
    std::optional<RawValue> get(std::string_view name) const;
    void set(std::string_view name, RawValue value);
    void erase(std::string_view name);
    const std::vector<std::pair<std::string, RawValue>>& items() const { return items_; }

private:
    std::vector<std::pair<std::string, RawValue>> items_;
};

// The folder of the store: the user's data folder, then "norvane-platform".
// Other stand-ins for system facilities keep their files beside the store.
Result<std::filesystem::path> store_dir();

// Creates the key (and its parents) when missing.
Status create_key(Hive hive, std::string_view key);
// Creates the key when missing and writes the value over whatever was there.
Status set_value(Hive hive, std::string_view key, std::string_view name, const Value& value);
// The value, or nothing when the key or the value does not exist.
Result<std::optional<Value>> get_value(Hive hive, std::string_view key, std::string_view name);
Result<bool> key_exists(Hive hive, std::string_view key);
Status set_raw_value(Hive hive, std::string_view key, std::string_view name, const RawValue& value);
Result<std::optional<RawValue>> get_raw_value(Hive hive, std::string_view key, std::string_view name);
// One read-modify-write of a key's values under the store lock; the key is
// created when missing, and nothing is written when `edit` fails.
Status update_key(Hive hive, std::string_view key, const std::function<Status(KeyValues&)>& edit);
// Removing what does not exist succeeds.
Status delete_value(Hive hive, std::string_view key, std::string_view name);
// Removes the key with all its values and subkeys.
Status delete_tree(Hive hive, std::string_view key);

}  // namespace norvane::platform::registry
