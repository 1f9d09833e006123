#pragma once
// The instance record "singleton-instance.json": where the first instance's
// embedded server listens and the token a second instance must present.
// A private file of the current user (mode 0600), replaced atomically.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/runtime/failure.hpp"

namespace norvane::singleton {

struct InstanceRecord {
    std::uint16_t port = 0;
    std::string token;

    friend bool operator==(const InstanceRecord&, const InstanceRecord&) = default;
};

// {"port":<digits>,"token":"<text>"}: compact, "port" first.
std::string format_instance_record(const InstanceRecord& record);
// Both members required, each once; other members skipped; the port an
// integer from 0 to 65535; nothing but white space after the object.
Result<InstanceRecord> parse_instance_record(std::string_view text);

// Reads the record; refused unless it is a regular file (a link is not
// followed) of the current user, closed to other users.
Result<InstanceRecord> read_instance_record(const std::filesystem::path& path);
// Writes the record through a new private temporary file beside it
// ("singleton-instance.json.tmp-<pid>-<16 hex digits>"), flushed to disk and
// renamed over the record, so a reader sees the old record or the new one.
Status write_instance_record(const std::filesystem::path& path, const InstanceRecord& record);

// 32 bytes of the system's secure random source as 64 lowercase hex digits.
Result<std::string> generate_instance_token();

}  // namespace norvane::singleton
