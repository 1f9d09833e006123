/*
 * Names the account behind a connected socket: both ends become table rows, and the platform layer
 * says who owns that connection.
 */
#include "src/utils/server/peer_owner.hpp"

#include <algorithm>

#include "src/platform/tcp_table.hpp"

namespace norvane::server {

using tcp = boost::asio::ip::tcp;

Result<std::optional<uid_t>> other_end_owner(const tcp::socket& socket) {
    boost::system::error_code ec1, ec2;
    auto remote = socket.remote_endpoint(ec1);
    auto local = socket.local_endpoint(ec2);
    // An end that cannot be read, say because the peer has gone, counts as no owner; only a failed
    // lookup is an error.
    if (ec1 || ec2 || !remote.address().is_v4() || !local.address().is_v4()) return std::optional<uid_t>();
    auto row = [](const tcp::endpoint& e) {
        platform::TcpListenerRow r;
        auto bytes = e.address().to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), r.address.begin());
        r.port = e.port();
        return r;
    };
    auto owner = platform::tcp_connection_owner(row(remote), row(local));
    if (!owner) return fail(std::move(owner.error()));
    if (!*owner) return std::optional<uid_t>();
    return std::optional<uid_t>(static_cast<uid_t>(**owner));
}

}  // namespace norvane::server
