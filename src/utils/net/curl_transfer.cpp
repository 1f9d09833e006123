#include "src/utils/net/curl_transfer.hpp"

namespace norvane::net::detail {

runtime::Task<TransferOutcome> run_transfer(CURL* easy) {
    auto multi = curl::Multi::create(co_await runtime::asio::this_coro::executor);
    if (!multi) co_return TransferOutcome{CURLE_OUT_OF_MEMORY, false};
    auto outcome = co_await multi->perform(easy);
    // Nothing is kept between transfers: the connection closes with the handle.
    multi->close();
    co_return outcome;
}

}  // namespace norvane::net::detail
