/*
 * Builds the test update service: minisign keys and signatures, a certificate authority, an HTTPS
 * server and the signed documents it serves. Tests fill a table from path to Route, and the
 * server's handler looks up each request there and lets answer_route turn the entry into a reply
 * or a deliberate fault. The table is shared between the test and the server, so access to it goes
 * through mutex_. Creating an UpdateServer redirects XDG_DATA_HOME for the whole process until it
 * is destroyed, so nested servers must end in reverse order.
 */
#include "src/core/updater/tests/update_fixture.hpp"

#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "libs/codec/base64.hpp"
#include "src/platform/process.hpp"

namespace norvane::updater::testing {

namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Binary mode keeps the bytes exactly as given, which matters because they are what gets signed.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Throws both when the tool cannot be started and when it exits with a failure; the message
// carries its error output in the second case. Without minisign installed, making a key therefore
// ends in an exception.
void run_minisign(std::vector<std::string> args) {
    platform::ProcessCommand command{"minisign", std::move(args), {}};
    auto out = platform::run_process(command);
    if (!out || !out->success())
        throw std::runtime_error("minisign failed: " + (out ? out->stderr_text : out.error().render()));
}

std::string reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// The length is what the reply declares, not necessarily what is sent. The cut and stall faults
// rely on that difference.
std::string head(int status, std::size_t length, const std::vector<std::string>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    out += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    return out;
}

// Reduces "GET /a/b?x=1 HTTP/1.1" to "/a/b". Without a question mark the find gives npos and the
// whole target is kept.
std::string target_path(const std::string& request_line) {
    auto first = request_line.find(' ');
    auto second = request_line.find(' ', first + 1);
    std::string target = request_line.substr(first + 1, second - first - 1);
    return target.substr(0, target.find('?'));
}

// Checks the route's options in a fixed order: a redirect first, then a status other than 200,
// then ranges, and last the way the body is sent. Of stalling, cutting and trickling only the
// first one set takes effect.
net::testing::Answer answer_route(const Route& route, const net::testing::SeenRequest& request) {
    using net::testing::Answer;
    if (!route.redirect_to.empty())
        return Answer{head(302, 0, {"Location: " + route.redirect_to}), false, {}, {}};
    // Range handling and the body faults apply only to routes with status 200; other statuses send
    // their body and headers unchanged.
    if (route.status != 200) return Answer{head(route.status, route.body.size(), route.headers) + route.body};
    int status = 200;
    std::string body = route.body;
    std::vector<std::string> headers = route.headers;
    std::string range = request.header("range");
    if (!range.empty() && !route.ignore_range && range.starts_with("bytes=")) {
        // The number parse stops at the dash, so only the start of the range counts. For
        // "bytes=4-" and an 8-byte body the reply is 206 with "bytes 4-7/8" and the last four
        // bytes. A start at or past the end falls through to 200 with the whole body.
        std::size_t from = std::stoull(range.substr(6));
        // This test must come before the plain one, which would also match. With a start of 4 and
        // 8 bytes the header says "bytes 5-7/8" and three bytes follow, so the header and body
        // agree but do not fit the request.
        if (from < body.size() && route.wrong_range) {
            // Answers with the bytes from one further on, as its header says.
            status = 206;
            headers.push_back("Content-Range: bytes " + std::to_string(from + 1) + "-" +
                              std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
            body = body.substr(from + 1);
        } else if (from < body.size()) {
            status = 206;
            headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" +
                              std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
            body = body.substr(from);
        }
    } else if (range.empty() && route.always_partial && !body.empty()) {
        // An empty body is excluded above because its size minus one would wrap around to a huge
        // number.
        status = 206;
        headers.push_back("Content-Range: bytes 0-" + std::to_string(body.size() - 1) + "/" +
                          std::to_string(body.size()));
    }
    // Extra bytes are added after Content-Range was written, so only Content-Length counts them.
    // With an 8-byte body and 2 extra bytes, Content-Length is 10 while a range header still
    // speaks of 8.
    std::string declared_body = body + route.extra;
    Answer answer;
    answer.bytes = head(status, declared_body.size(), headers);
    // SIZE_MAX means the fault is off, so 0 remains usable and sends the head alone.
    if (route.stall_after != SIZE_MAX) {
        answer.bytes += declared_body.substr(0, std::min(route.stall_after, declared_body.size()));
        answer.hold = true;
        return answer;
    }
    // Sends the same kind of shortened body as above but without hold, so the client sees the
    // connection end before the declared length.
    if (route.cut_after != SIZE_MAX) {
        answer.bytes += declared_body.substr(0, std::min(route.cut_after, declared_body.size()));
        return answer;
    }
    if (route.trickle_piece > 0) {
        // The head goes out by itself and the body follows in pieces, the last one shorter where
        // needed: 10 bytes in pieces of 4 give 4, 4 and 2.
        for (std::size_t at = 0; at < declared_body.size(); at += route.trickle_piece)
            answer.pieces.push_back(declared_body.substr(at, route.trickle_piece));
        answer.gap = route.trickle_gap;
        return answer;
    }
    answer.bytes += declared_body;
    return answer;
}

}  // namespace

SigningKey::SigningKey(const std::filesystem::path& dir) : dir_(dir) {
    // With -W the secret key has no password, so the tool does not stop to ask for one. The folder
    // must outlive this object, because sign reads key.sec from it each time.
    run_minisign({"-G", "-W", "-f", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()});
    public_text_ = codec::base64_encode(read_file(dir / "key.pub"));
}

// The tool works on files, so the data is written to a blob, signed into a .sig file beside it and
// that file is read back as base64.
std::string SigningKey::sign(std::string_view data, std::string_view trusted_comment, bool legacy) const {
    // The counter is shared by all keys and atomic, so two calls never use the same blob name,
    // even from different threads.
    static std::atomic<int> counter{0};
    auto blob = dir_ / ("blob" + std::to_string(counter++));
    write_file(blob, data);
    std::vector<std::string> args{"-S",
                                  "-s",
                                  (dir_ / "key.sec").string(),
                                  "-m",
                                  blob.string(),
                                  "-t",
                                  std::string(trusted_comment),
                                  "-x",
                                  blob.string() + ".sig"};
    // The legacy format signs the data itself instead of its hash.
    if (legacy) args.push_back("-l");
    run_minisign(args);
    return codec::base64_encode(read_file(blob.string() + ".sig"));
}

UpdateServer::UpdateServer() {
    // An unset variable leaves saved_xdg_ empty, which the destructor takes as the order to unset
    // it again.
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_xdg_ = old;
    ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    key_ = std::make_unique<SigningKey>(keys_.path());
    authority_ = std::make_unique<net::testing::TestAuthority>("Norvane Test Update CA");
    cert_ = authority_->issue("norvane-test.localhost",
                              {"norvane-test.localhost", "*.norvane-test.localhost"}, {"127.0.0.1"});
    roots_file_ = keys_.path() / "roots.pem";
    net::testing::write_bundle(roots_file_, {authority_->cert_pem()});
    // Created after the certificate it is given a pointer to. The handler uses routes_ and mutex_
    // through this, so the server must not outlive the object.
    server_ = std::make_unique<net::testing::TestServer>(
        net::testing::TlsMode::Modern, &cert_, [this](const net::testing::SeenRequest& request) {
            std::string path = target_path(request.request_line);
            Route route;
            {
                // The route is copied under the lock and answered after it is released, so a test
                // can replace a route while a large reply is being built.
                std::lock_guard lock(mutex_);
                auto it = routes_.find(path);
                if (it == routes_.end()) return net::testing::Answer{head(404, 0, {})};
                route = it->second;
            }
            return answer_route(route, request);
        });
    set("/app-update/ping.txt", Route{200, "pong"});
}

UpdateServer::~UpdateServer() {
    // The server goes first, so its handler is gone before the environment is restored and the
    // other members are destroyed.
    server_.reset();
    if (saved_xdg_.empty()) {
        ::unsetenv("XDG_DATA_HOME");
    } else {
        ::setenv("XDG_DATA_HOME", saved_xdg_.c_str(), 1);
    }
}

std::string UpdateServer::base(std::string_view host_label) const {
    return "https://" + std::string(host_label) + ".norvane-test.localhost:" + std::to_string(port()) +
           "/app-update";
}

// Replaces an earlier route for the same path. A request that has already copied the old route is
// still answered from it.
void UpdateServer::set(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
}

void UpdateServer::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    routes_.erase(path);
}

// Compares paths without their query, so requests that differ only in the query are counted
// together.
std::vector<net::testing::SeenRequest> UpdateServer::requests_for(const std::string& path) const {
    std::vector<net::testing::SeenRequest> out;
    for (auto& r : server_->requests())
        if (target_path(r.request_line) == path) out.push_back(r);
    return out;
}

UpdaterSettings UpdateServer::settings(const std::string& running) const {
    UpdaterSettings s;
    s.running_version = running;
    s.pubkey = key_->public_text();
    // Without this bundle the updater would have no reason to accept a certificate from the test
    // authority.
    s.roots_file = roots_file_;
    s.builtin_lines = {UpdateLine{"smart", "智能线路", "Smart line", base("smart"), true}};
    s.timings.stall_limit = std::chrono::milliseconds(500);
    s.timings.window = std::chrono::milliseconds(200);
    return s;
}

// The signature covers the plain payload text, not its base64 form, so a reader has to decode the
// payload before verifying it.
nlohmann::json UpdateServer::envelope(const std::string& payload_text) const {
    return nlohmann::json{{"payload", codec::base64_encode(payload_text)},
                          {"signature", key_->sign(payload_text, "timestamp:1")}};
}

std::string UpdateServer::sha256_hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // The high half of the byte comes first: 0xAF gives "a" and then "f". The full digest
        // becomes 64 lowercase characters.
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Fills two routes, the manifest and the package. Publishing again replaces the manifest, while a
// package under a different path stays available.
void UpdateServer::publish(const Release& r) {
    // The same key names the entry in the signed files and in the outer platforms, so the updater
    // of the platform running the test finds itself in both.
    std::string key = platform_build_key();
    // The size is taken from the actual package, while a given sha256 replaces the computed one
    // and so allows a package that does not match its hash.
    nlohmann::json file{{"path", r.package_path},
                        {"size", r.package.size()},
                        {"sha256", r.sha256.empty() ? sha256_hex(r.package) : r.sha256}};
    nlohmann::json payload{{"schema", 1},
                           {"product", "norvane"},
                           {"kind", "desktop"},
                           {"channel", "stable"},
                           {"version", r.version},
                           {"semver", r.version},
                           {"pub_date", r.pub_date},
                           {"min_supported", r.min_supported},
                           {"rollout", {{"percent", r.percent}, {"seed", r.seed}}},
                           {"notes", {{"en", "English notes"}, {"zh", "中文说明"}}},
                           {"files", {{key, file}}}};
    // By default version 2.6.0 is signed with "timestamp:1", a tab and "version:2.6.0". A comment
    // given by the test is used as it stands, even with another version or none.
    std::string comment = r.package_comment.empty() ? "timestamp:1\tversion:" + r.version : r.package_comment;
    // The outer fields lie outside the envelope's signature; only the payload under "varro" is
    // covered by it. The package has a signature of its own in the platforms entry.
    nlohmann::json manifest{
        {"version", r.version},
        {"notes", r.notes},
        {"pub_date", r.pub_date},
        {"platforms", {{key, {{"signature", key_->sign(r.package, comment)}, {"url", ""}}}}},
        {"varro", envelope(payload.dump())}};
    set("/app-update/norvane/stable/desktop.json", Route{200, manifest.dump()});
    set("/app-update/" + r.package_path, Route{200, r.package});
}

}  // namespace norvane::updater::testing
