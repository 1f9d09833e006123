#pragma once
// Runs one libcurl transfer on the task runtime without blocking a worker:
// a multi handle per transfer, its sockets and timer watched by Asio.

#include <curl/curl.h>

#include "libs/runtime/runtime.hpp"

namespace norvane::net::detail {

// Once per process, before the first handle is made.
void ensure_curl_initialised();

struct TransferOutcome {
    CURLcode code = CURLE_OK;
    // True when the awaiting task was cancelled; the transfer was stopped.
    bool cancelled = false;
};

// Performs the transfer configured on `easy`. curl's data callbacks run on
// runtime threads, one at a time, and never after this task has finished.
runtime::Task<TransferOutcome> run_transfer(CURL* easy);

}  // namespace norvane::net::detail
