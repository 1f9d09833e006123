/*
 * Supplies two ciphers over fixed 32-byte keys and loads test data as raw text. The build must
 * define NORVANE_SETTINGS_TESTDATA as the data directory.
 */
#pragma once
// Helpers shared by the settings tests.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "src/config/settings/field_cipher.hpp"

namespace norvane::config::testing {

// The key the fixtures were encrypted with: bytes 0 to 31.
inline std::vector<std::uint8_t> fixture_key() {
    std::vector<std::uint8_t> key(32);
    std::iota(key.begin(), key.end(), std::uint8_t{0});
    return key;
}

inline FieldCipher fixture_cipher() {
    return FieldCipher([] { return Result<std::vector<std::uint8_t>>(fixture_key()); });
}

// Same key length as the fixture cipher but other bytes, so the two ciphers differ only in their
// key.
inline FieldCipher other_cipher() {
    return FieldCipher([] { return Result<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(32, 0xAB)); });
}

inline std::filesystem::path testdata(const std::string& name) {
    return std::filesystem::path(NORVANE_SETTINGS_TESTDATA) / name;
}

inline std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps line ends as stored. A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace norvane::config::testing
