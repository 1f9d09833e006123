#pragma once
// How the layers below the front-end announce a notice: they post it here,
// and the program installs the front-end's delivery once at start, so that
// configuration and enhancement code need not know how notices travel.

#include <string_view>

#include "src/utils/notify/notice_status.hpp"

namespace norvane::notify {

using NoticeSink = void (*)(NoticeStatus status, std::string_view message);

// Installs `sink` for every later post; null removes it.
void set_notice_sink(NoticeSink sink);

// Hands the notice to the installed sink; without one the notice is dropped
// with an error record.
void post_notice(NoticeStatus status, std::string_view message);

}  // namespace norvane::notify
