// Writes the front-end's bindings from the application's command table:
//   norvane-bindings <folder>           writes bindings.ts and catalogue.json
//   norvane-bindings --check <folder>   fails when the files there differ
// Commands of the catalogue that the table does not have yet are listed on
// stderr; a type the table names but the bindings do not know fails the run.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "libs/bindings/writers.hpp"
#include "src/bindings/frontend_bindings.hpp"
#include "src/ipc/dispatcher.hpp"

namespace {

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool write_if_changed(const std::filesystem::path& path, const std::string& text) {
    if (std::filesystem::exists(path) && read_all(path) == text) return true;
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    bool check = false;
    std::filesystem::path folder;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--check")
            check = true;
        else
            folder = arg;
    }
    if (folder.empty()) {
        std::cerr << "usage: norvane-bindings [--check] <bindings folder>\n";
        return 2;
    }
    auto built = norvane::bindings::build_frontend_bindings(norvane::ipc::app_commands());
    for (const auto& error : built.errors) std::cerr << "error: " << error << "\n";
    if (!built.errors.empty()) return 1;
    if (!built.missing.empty()) {
        std::cerr << built.missing.size() << " catalogue commands are not in the command table yet:";
        for (const auto& name : built.missing) std::cerr << " " << name;
        std::cerr << "\n";
    }
    const std::string ts = norvane::bindings::write_typescript(built.bindings);
    const std::string json = norvane::bindings::write_catalogue_json(built.bindings);
    if (check) {
        bool same = read_all(folder / "bindings.ts") == ts && read_all(folder / "catalogue.json") == json;
        if (!same)
            std::cerr << "the bindings in " << folder << " are out of date: build the `bindings` target\n";
        return same ? 0 : 1;
    }
    std::filesystem::create_directories(folder);
    if (!write_if_changed(folder / "bindings.ts", ts) || !write_if_changed(folder / "catalogue.json", json)) {
        std::cerr << "cannot write the bindings into " << folder << "\n";
        return 1;
    }
    return 0;
}
