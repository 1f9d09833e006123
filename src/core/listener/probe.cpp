/*
 * Finds out whether listeners could be opened by opening their sockets for a short time. A single
 * request or a configuration change is first turned into entries, which are then bound in order
 * and held together. The first failure that counts ends the probe, and its error number decides
 * between conflict, invalid and indeterminate. A specific TCP address reported as in use gets a
 * second check by connecting to it.
 */
#include "src/core/listener/probe.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include "libs/codec/ascii.hpp"

#include "libs/logging/log.hpp"
#include "src/platform/tcp_table.hpp"

namespace norvane::listener {

namespace {

constexpr int kConnectTestMs = 200;

std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

// Owns one descriptor, with -1 for none. It can be moved but not copied, so the descriptor has a
// single owner.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    // The source is left with -1; otherwise its destructor would close the descriptor that was
    // just handed over.
    Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Socket& operator=(Socket&& o) noexcept {
        // The old descriptor goes to the source object, whose destructor closes it.
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Returns the length that bind and connect need for the family. The port is converted to network
// byte order; the address bytes are stored in that order already.
socklen_t fill_sockaddr(const IpAddress& address, std::uint16_t port, sockaddr_storage& storage) {
    std::memset(&storage, 0, sizeof storage);
    if (address.v6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(port);
        std::memcpy(&sa->sin6_addr, address.bytes.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, address.bytes.data(), 4);
    return sizeof(sockaddr_in);
}

// The step's error: an errno, or a text of its own (the listener table).
struct StepError {
    // The caller picks the outcome by this number; the text goes into messages and logs.
    int err = 0;
    std::string text;
};

// Another program listening on every address of the port takes it, even
// where the system lets a specific bind succeed.
std::optional<StepError> check_listener_table(const ListenerEntry& entry) {
    auto rows = platform::read_tcp_listeners(entry.address.v6);
    if (!rows) {
        // A table that cannot be read fails the step. A code that is not positive becomes EIO,
        // which the caller reports as indeterminate.
        int err = rows.error().code().value();
        return StepError{err > 0 ? err : EIO, rows.error().render()};
    }
    IpAddress unspecified = IpAddress::unspecified(entry.address.v6);
    for (const auto& row : *rows) {
        IpAddress local;
        local.v6 = entry.address.v6;
        // The comparison below covers all sixteen bytes, so an IPv4 row matches when the bytes
        // after the first four are zero as well.
        local.bytes = row.address;
        if (row.port == entry.port && local == unspecified)
            return StepError{EADDRINUSE, os_error_text(EADDRINUSE)};
    }
    return std::nullopt;
}

// On success the open socket is returned and keeps the port taken. On failure the details are in
// `error`; the returned Failure has just a fixed text.
Result<Socket> bind_entry(const ListenerEntry& entry, StepError& error) {
    bool tcp = entry.transport == ListenerTransport::Tcp;
    int family = entry.address.v6 ? AF_INET6 : AF_INET;
    Socket sock(
        ::socket(family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, tcp ? IPPROTO_TCP : IPPROTO_UDP));
    auto failed = [&](int err) {
        error = {err, os_error_text(err)};
        return fail(Failure("step failed"));
    };
    if (sock.fd() < 0) return failed(errno);
    int one = 1;
    int zero = 0;
    if (entry.address.v6 && ::setsockopt(sock.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
        return failed(errno);
    if (::setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &zero, sizeof zero) != 0) return failed(errno);
    sockaddr_storage storage;
    socklen_t len = fill_sockaddr(entry.address, entry.port, storage);
    if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&storage), len) != 0) return failed(errno);
    // Listening belongs to the test, because it can report an address in use even after a bind
    // that worked.
    if (tcp && ::listen(sock.fd(), 1) != 0) return failed(errno);
    // The socket is listening by now, so a wildcard entry would find itself in the table and count
    // as its own conflict.
    if (tcp && !entry.address.is_unspecified()) {
        if (auto taken = check_listener_table(entry)) {
            error = std::move(*taken);
            return fail(Failure("step failed"));
        }
    }
    return sock;
}

// Answered stands for everything except a clear refusal, including errors and time-outs, so doubt
// counts as taken.
enum class ConnectResult { Refused, Answered };

// A connection attempt with a short time-out: refused means nobody listens.
ConnectResult connect_test(const ListenerEntry& entry) {
    // Non-blocking, so that connect returns at once and the wait is limited by poll.
    Socket sock(
        ::socket(entry.address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.fd() < 0) return ConnectResult::Answered;
    sockaddr_storage storage;
    socklen_t len = fill_sockaddr(entry.address, entry.port, storage);
    if (::connect(sock.fd(), reinterpret_cast<sockaddr*>(&storage), len) == 0) return ConnectResult::Answered;
    if (errno == ECONNREFUSED) return ConnectResult::Refused;
    if (errno != EINPROGRESS) return ConnectResult::Answered;
    pollfd pfd{sock.fd(), POLLOUT, 0};
    int ready;
    do {
        // A signal restarts the wait with the full time-out.
        ready = ::poll(&pfd, 1, kConnectTestMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return ConnectResult::Answered;  // a time-out counts as held
    // poll reports the end of the attempt, not its success. The socket's pending error tells them
    // apart and is zero after a successful connect.
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &so_error, &so_len);
    return so_error == ECONNREFUSED ? ConnectResult::Refused : ConnectResult::Answered;
}

// Port 0 passes, so that callers can answer it with a message about the range; 65536 and above
// give nothing.
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6%zone]:port" in standard form.
std::optional<std::pair<IpAddress, std::uint16_t>> parse_socket_address(std::string_view text) {
    std::string_view host;
    std::string_view port_text;
    // An empty result does not mean the text is refused: probe_listener_request then reads it
    // again by looser rules.
    if (text.starts_with('[')) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        if (auto percent = host.find('%'); percent != std::string_view::npos) {
            // The zone must be a number and is then dropped: "[fe80::1%2]:80" gives the address
            // fe80::1 without it.
            std::string_view zone = host.substr(percent + 1);
            if (zone.empty() ||
                !std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return std::nullopt;
            host = host.substr(0, percent);
        }
        auto address = IpAddress::parse(host);
        if (!address || !address->v6) return std::nullopt;
        // parse_port_text would accept "+80", which the strict form does not allow. The looser
        // reading in the caller still takes it.
        auto port = port_text.empty() || port_text.front() == '+' ? std::nullopt : parse_port_text(port_text);
        if (!port) return std::nullopt;
        return std::pair{*address, *port};
    }
    auto colon = text.find(':');
    // A second colon means IPv6 text without brackets, such as "::1:7897", which is left to the
    // caller.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
        return std::nullopt;
    auto address = IpAddress::parse(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    if (!address || address->v6 || port_text.empty() || port_text.front() == '+') return std::nullopt;
    auto port = parse_port_text(port_text);
    if (!port) return std::nullopt;
    return std::pair{*address, *port};
}

std::string chain_text(const Failure& failure) {
    return failure.render();
}

}  // namespace

std::string outcome_json(const ListenerProbeOutcome& outcome) {
    // The ordered type writes the fields as they are inserted, so "status" comes first.
    nlohmann::ordered_json out;
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, ProbeAvailable>) {
                out["status"] = "available";
            } else if constexpr (std::is_same_v<T, ProbeConflict>) {
                out["status"] = "conflict";
                out["port"] = o.port;
                out["transport"] = transport_json(o.transport);
            } else if constexpr (std::is_same_v<T, ProbeInvalid>) {
                out["status"] = "invalid";
                out["message"] = o.message;
            } else {
                out["status"] = "indeterminate";
                out["message"] = o.message;
            }
        },
        outcome);
    return out.dump();
}

ListenerProbeOutcome probe_listener_addresses(const std::vector<ListenerEntry>& entries) {
    // Bound sockets stay open until the probe ends, so later entries see them.
    std::vector<Socket> held;
    for (const auto& entry : entries) {
        StepError error;
        auto bound = bind_entry(entry, error);
        if (bound) {
            // Keeping the socket open lets a later entry for the same address fail, as it would
            // with real listeners.
            held.push_back(std::move(*bound));
            continue;
        }
        std::string address = socket_address_text(entry.address, entry.port);
        std::string_view transport = transport_text(entry.transport);
        if (error.err == EADDRINUSE) {
            // bind_entry has closed its own socket by now, so it cannot be what answers. UDP and
            // wildcard entries get no second check and count as conflicts at once.
            if (entry.transport == ListenerTransport::Tcp && !entry.address.is_unspecified() &&
                connect_test(entry) == ConnectResult::Refused) {
                NV_LOG_INFO(Network,
                            "{} could not bind {} ({}), but nothing answers there; treating it as free",
                            entry.label, address, error.text);
                continue;
            }
            NV_LOG_WARN(Network, "{} cannot claim {} over {}: {}", entry.label, address, transport,
                        error.text);
            return ProbeConflict{entry.port, entry.transport};
        }
        // A privileged port this user may not bind, like an address that is
        // not on this machine, can never work: invalid.
        if (error.err == EADDRNOTAVAIL || error.err == EINVAL || error.err == EACCES ||
            error.err == EAFNOSUPPORT) {
            return ProbeInvalid{fmt::format("{} cannot listen on {} over {}: {}", entry.label, address,
                                            transport, error.text)};
        }
        // Any other error, such as running out of descriptors, says nothing about the port itself.
        return ProbeIndeterminate{fmt::format("unable to verify {} on {} over {}: {}", entry.label, address,
                                              transport, error.text)};
    }
    // An empty list ends here too, so having nothing to probe counts as available.
    return ProbeAvailable{};
}

// Tries the strict address form first and then a looser one that also knows "localhost", bare IPv6
// text and a plus sign before the port. The checks run in the order port, host, transports, and
// the first that fails gives the message.
ListenerProbeOutcome probe_listener_request(const ListenerProbe& request) {
    std::string_view text = codec::trim_unicode_space(request.address);
    IpAddress address;
    std::uint16_t port = 0;
    if (auto parsed = parse_socket_address(text)) {
        address = parsed->first;
        port = parsed->second;
    } else {
        // The last colon is the separator, so "::1:7897" splits into "::1" and 7897.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return ProbeInvalid{"listener address must include a port"};
        std::string_view port_text = text.substr(colon + 1);
        auto parsed_port = parse_port_text(port_text);
        if (!parsed_port) return ProbeInvalid{fmt::format("invalid listener port {}", port_text)};
        port = *parsed_port;
        std::string_view host = codec::trim_unicode_space(text.substr(0, colon));
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        // Checked before the host, so an unknown host with port 0 is reported for its port.
        if (port == 0) return ProbeInvalid{"listener port must be between 1 and 65535"};
        if (codec::ascii_lower(host) == "localhost") {
            address = IpAddress::v4_from(127, 0, 0, 1);
        } else if (auto parsed_host = IpAddress::parse(host)) {
            address = *parsed_host;
        } else {
            return ProbeInvalid{fmt::format("invalid listener host {}", host)};
        }
    }
    if (port == 0) return ProbeInvalid{"listener port must be between 1 and 65535"};
    std::vector<ListenerTransport> transports;
    // Duplicates must go: a second TCP entry would collide with the socket the probe holds for the
    // first.
    for (auto t : request.transports)
        if (std::find(transports.begin(), transports.end(), t) == transports.end()) transports.push_back(t);
    if (transports.empty()) return ProbeInvalid{"listener transport list cannot be empty"};
    std::vector<ListenerEntry> entries;
    for (auto t : transports) entries.push_back({"listener", port, address, t});
    return probe_listener_addresses(entries);
}

// Checks the candidate against itself and then probes what the current listeners do not cover.
// With `include_current` false the current configuration is not read, so errors in it do not
// matter.
ListenerProbeOutcome validate_listener_change(const values::YamlMapping& current,
                                              const values::YamlMapping& candidate, bool include_current) {
    std::vector<ListenerEntry> current_entries;
    if (include_current) {
        auto read = read_listener_entries(current);
        if (!read)
            return ProbeInvalid{
                fmt::format("current proxy listener configuration is invalid: {}", chain_text(read.error()))};
        current_entries = std::move(*read);
    }
    auto read = read_listener_entries(candidate);
    if (!read)
        return ProbeInvalid{
            fmt::format("candidate proxy listener configuration is invalid: {}", chain_text(read.error()))};
    const auto& entries = *read;
    // Compares each entry with those before it, so a clash inside the candidate is found without
    // opening a socket.
    for (std::size_t i = 1; i < entries.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (listeners_conflict(entries[i], entries[j]))
                return ProbeConflict{entries[i].port, entries[i].transport};
    std::vector<ListenerEntry> remaining;
    for (const auto& entry : entries)
        if (!covered_by(entry, current_entries)) remaining.push_back(entry);
    return probe_listener_addresses(remaining);
}

}  // namespace norvane::listener
