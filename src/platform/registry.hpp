#pragma once
// The per-user settings store that stands in for the system registry. Keys
// are backslash-separated paths ("Software\Classes\Clash") compared without
// regard to ASCII case; each key holds named values (the empty name is the
// key's default value) of text or 32-bit number type. Creating a key creates
// its parents. The store is one file in a folder of the user's data folder;
// every change is a read-modify-write under a file lock, replaced atomically,
// so processes of the same user can share it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/runtime/failure.hpp"

namespace norvane::platform::registry {

enum class Hive : std::uint8_t { CurrentUser, LocalMachine };

using Value = std::variant<std::string, std::uint32_t>;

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
// Removing what does not exist succeeds.
Status delete_value(Hive hive, std::string_view key, std::string_view name);
// Removes the key with all its values and subkeys.
Status delete_tree(Hive hive, std::string_view key);

}  // namespace norvane::platform::registry
