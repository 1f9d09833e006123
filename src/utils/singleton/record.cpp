/*
 * Turns a port and a token into a small JSON record and back, and keeps it in a file private to
 * the current user. Reading opens the file, checks the open descriptor, reads a bounded amount and
 * runs a streaming parse that yields both fields or an error. Writing fills a temporary file
 * beside the target and renames it over, so a reader finds the old record or the new one, not a
 * partial one. The random token generator also supplies the temporary file's name.
 */
#include "src/utils/singleton/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/codec/json_position.hpp"
#include "libs/random/random.hpp"
#include "libs/values/failure_text.hpp"
#include "src/platform/folders.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::singleton {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// Reads the record's members without building a document, so that a member
// given twice is seen (a document would keep only the last one). `taken`
// counts the characters the parser has read, for the position that ends
// every rejection: the place just after the value or key it concerns.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
public:
    // Both arguments are kept by reference, so the text and the counter must outlive the reader,
    // and the counter must be the one the parser's begin iterator advances.
    RecordReader(std::string_view text, const std::size_t& taken) : text_(text), taken_(taken) {}

    std::optional<std::uint16_t> port;
    std::optional<std::string> token;
    std::string error;
    std::size_t object_end = 0;  // just after the record's closing brace

    bool null() override { return scalar("null", taken_); }
    bool boolean(bool v) override { return scalar(values::found_bool(v), taken_); }
    bool number_integer(number_integer_t v) override {
        std::size_t end = codec::json_number_end(text_, taken_);
        // Only a key directly inside the record counts. A number under "port" in a nested object
        // has a greater depth and is passed over.
        if (depth_ == 1 && key_ == "port") return set_port(v, end);
        return scalar(values::found_signed(v), end);
    }
    bool number_unsigned(number_unsigned_t v) override {
        std::size_t end = codec::json_number_end(text_, taken_);
        if (depth_ == 1 && key_ == "port") return set_port(v, end);
        return scalar(values::found_unsigned(v), end);
    }
    bool number_float(number_float_t v, const string_t&) override {
        return scalar(values::found_float(v), codec::json_number_end(text_, taken_));
    }
    bool string(string_t& v) override {
        if (depth_ == 1 && key_ == "token") {
            token = std::move(v);
            return true;
        }
        return scalar(values::found_string_prefix(v), taken_);
    }
    bool binary(binary_t&) override { return scalar("bytes", taken_); }
    // Opens the record itself at depth 0. At depth 1 an object is refused as the value of port or
    // token but accepted under an unknown key, whose contents are then skipped.
    bool start_object(std::size_t) override {
        if (depth_ == 1) {
            if (auto kind = expected_here(); !kind.empty())
                return failed(fmt::format("invalid type: map, expected {}", kind), taken_);
        }
        ++depth_;
        return true;
    }
    bool key(string_t& k) override {
        // Nested keys leave key_ and the seen flags alone, so {"x":{"port":1},"port":2} gives port
        // 2 and no duplicate error.
        if (depth_ != 1) return true;
        key_ = k;
        bool seen = (k == "port" && seen_port_) || (k == "token" && seen_token_);
        if (seen) return failed(fmt::format("duplicate field `{}`", k), taken_);
        if (k == "port") seen_port_ = true;
        if (k == "token") seen_token_ = true;
        return true;
    }
    bool end_object() override {
        if (--depth_ == 0) object_end = taken_;
        return true;
    }
    bool start_array(std::size_t) override {
        // With an array refused at the top, depth 1 can only mean directly inside the record's
        // object.
        if (depth_ == 0) return failed("invalid type: sequence, expected struct InstanceRecord", taken_);
        if (auto kind = expected_here(); !kind.empty())
            return failed(fmt::format("invalid type: sequence, expected {}", kind), taken_);
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // An earlier rejection keeps its more specific text.
        if (error.empty()) error = e.what();
        return false;
    }

private:
    // Returning false stops the parser, so the first rejection is the one reported.
    bool failed(std::string why, std::size_t end) {
        error = std::move(why) + codec::json_position_after(text_, end);
        return false;
    }
    // What the value at the parser's place must be, when the record says.
    std::string_view expected_here() const {
        if (depth_ == 0) return "struct InstanceRecord";
        if (depth_ == 1 && key_ == "port") return "u16";
        if (depth_ == 1 && key_ == "token") return "a string";
        return {};
    }
    // The right kinds for port and token are taken before this is reached, so a scalar arriving
    // where the record expects something has the wrong type: {"port":"80"} ends here. Under an
    // unknown key it is accepted and dropped.
    bool scalar(std::string_view found, std::size_t end) {
        if (auto kind = expected_here(); !kind.empty())
            return failed(fmt::format("invalid type: {}, expected {}", found, kind), end);
        return true;
    }
    template <class Int>
    bool set_port(Int v, std::size_t end) {
        // The sign is tested first, so the cast sees no negative value. 0 and 65535 pass; -1 and
        // 65536 are refused.
        if (v < 0 || static_cast<std::uint64_t>(v) > 65535) {
            std::string found = v < 0 ? values::found_signed(static_cast<std::int64_t>(v))
                                      : values::found_unsigned(static_cast<std::uint64_t>(v));
            return failed(fmt::format("invalid value: {}, expected u16", found), end);
        }
        port = static_cast<std::uint16_t>(v);
        return true;
    }

    std::string_view text_;
    const std::size_t& taken_;
    // 0 outside the record, 1 directly inside it, more within nested objects and arrays.
    int depth_ = 0;
    std::string key_;
    bool seen_port_ = false;
    bool seen_token_ = false;
};

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Gives up the number before closing, so the destructor cannot close it again after the system
    // has reused it. The result is returned because a write error may surface only here.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

}  // namespace

// The token goes through the JSON library so that quotes and control characters are escaped;
// invalid UTF-8 is replaced instead of throwing. Port 80 with token "ab" gives
// {"port":80,"token":"ab"}.
std::string format_instance_record(const InstanceRecord& record) {
    return fmt::format(
        "{{\"port\":{},\"token\":{}}}", record.port,
        nlohmann::json(record.token).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<InstanceRecord> parse_instance_record(std::string_view text) {
    std::size_t taken = 0;
    RecordReader reader(text, taken);
    // Only the begin iterator carries the counter; the end iterator merely marks where to stop.
    // Text after the closing brace also makes the parse fail.
    bool ok =
        nlohmann::json::sax_parse(codec::CountingCharIterator(text.data(), &taken),
                                  codec::CountingCharIterator(text.data() + text.size(), nullptr), &reader);
    if (!ok) return fail(fmt::format("invalid singleton record: {}", reader.error));
    // A successful parse has closed the top-level object, so object_end is set by now. If both
    // fields are absent, port is the one named.
    auto missing = [&](std::string_view key) {
        return fail(fmt::format("invalid singleton record: missing field `{}`{}", key,
                                codec::json_position_after(text, reader.object_end)));
    };
    if (!reader.port) return missing("port");
    if (!reader.token) return missing("token");
    return InstanceRecord{*reader.port, std::move(*reader.token)};
}

Result<InstanceRecord> read_instance_record(const fs::path& path) {
    // O_NONBLOCK: a planted FIFO must not hang the reader; it is refused below.
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (raw < 0) {
        int err = errno;
        // O_NOFOLLOW makes the open fail with ELOOP when the last path component is a symbolic
        // link.
        if (err == ELOOP) return fail("singleton record is not an ordinary file");
        return fail(Failure::from_errno(err).context("failed to open private current-user file"));
    }
    Fd fd(raw);
    struct stat st {};
    // Inspects the open descriptor, not the path, so the checks concern the very file that is read
    // even if a rename replaces it meanwhile.
    if (::fstat(fd.get(), &st) != 0) {
        return fail(Failure::from_errno(errno).context("failed to inspect private current-user file"));
    }
    if (!S_ISREG(st.st_mode)) return fail("singleton record is not an ordinary file");
    if (st.st_uid != ::geteuid()) return fail("singleton record belongs to a different user");
    // Any group or other permission bit is refused: 0600 passes, 0640 leaves 040 and does not.
    if ((st.st_mode & 077) != 0) return fail("singleton record is open to other users");
    std::string text;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Failure::from_errno(errno).context("failed to read private current-user file"));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Checked after each chunk, so memory stays within the limit plus one buffer. Exactly
        // 65536 bytes is still accepted.
        if (text.size() > kMaxRecordBytes) return fail("invalid singleton record: the file is too large");
    }
    return parse_instance_record(text);
}

Status write_instance_record(const fs::path& path, const InstanceRecord& record) {
    fs::path parent = path.parent_path();
    if (parent.empty()) return fail("singleton record has no parent");
    if (auto made = platform::create_private_dirs(parent); !made) return fail(made.error());

    auto nonce = generate_instance_token();
    if (!nonce) return fail(nonce.error());
    fs::path temp = path;
    // For singleton-instance.json this gives singleton-instance.json.tmp-<pid>-<16 hex digits>.
    // Staying in the same folder keeps the rename within one file system.
    temp.replace_extension(fmt::format("json.tmp-{}-{}", ::getpid(), nonce->substr(0, 16)));

    // O_EXCL refuses a name that already exists, so another writer's file is never opened or
    // truncated.
    int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw < 0)
        return fail(Failure::from_errno(errno).context("failed to create private current-user file"));
    Fd fd(raw);
    // The failure is built from errno before this runs, so the close and unlink here cannot change
    // the reported cause.
    auto discard = [&](Failure f) {
        fd.close();
        ::unlink(temp.c_str());
        return fail(std::move(f));
    };
    // The creation mode is narrowed by the umask; make it exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0) {
        return discard(Failure::from_errno(errno).context("failed to restrict private current-user file"));
    }
    if (auto w = files::write_all(fd.get(), format_instance_record(record)); !w)
        return discard(std::move(w.error()).context("failed to write private current-user file"));
    // Flushed before the rename, so that a crash does not leave the final name pointing at content
    // that was never stored.
    if (::fsync(fd.get()) != 0) {
        return discard(Failure::from_errno(errno).context("failed to flush private current-user file"));
    }
    if (fd.close() != 0) {
        // Saved first because unlink may overwrite errno.
        int err = errno;
        ::unlink(temp.c_str());
        return fail(Failure::from_errno(err).context("failed to close private current-user file"));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(Failure::from_errno(err).context("failed to replace singleton record"));
    }
    // Flushes the folder entry so the rename itself lasts. The record is already in place, so a
    // failure here is ignored.
    if (int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

Result<std::string> generate_instance_token() {
    std::uint8_t bytes[32];
    if (auto s = random::secure_random_bytes(bytes); !s) return fail(s.error());
    std::string token;
    token.reserve(64);
    // Two digits per byte keep leading zeros (10 becomes "0a"), so 32 bytes always give 64
    // characters.
    for (auto b : bytes) token += fmt::format("{:02x}", b);
    return token;
}

}  // namespace norvane::singleton
