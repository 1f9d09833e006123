#pragma once
// Runs one libcurl transfer on the task runtime without blocking a worker:
// a multi handle per transfer, its sockets and timer watched by Asio.

#include "libs/curl/multi.hpp"

namespace norvane::net::detail {

using curl::ensure_curl_initialised;
using curl::TransferOutcome;

// Performs the transfer configured on `easy`. curl's data callbacks run on
// runtime threads, one at a time, and never after this task has finished.
runtime::Task<TransferOutcome> run_transfer(CURL* easy);

}  // namespace norvane::net::detail
