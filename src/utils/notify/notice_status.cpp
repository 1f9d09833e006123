/*
 * Turns a notice status into its key by using the enumerator's value as an index into a table.
 */
#include "src/utils/notify/notice_status.hpp"

#include <array>

namespace norvane::notify {

namespace {

// The order must match NoticeStatus entry by entry. Too few keys would still compile and leave
// empty ones at the end.
constexpr std::array<std::string_view, kNoticeStatusCount> kKeys = {
    "info",
    "import_sub_url::ok",
    "import_sub_url::error",
    "set_config::error",
    "core_start::error",
    "service_core::repair_required",
    "service_core::app_data_not_owned",
    "service_core::sidecar_fallback",
    "dns_override::auto_disabled",
    "enhance::discarded_keys",
    "tun_mode::auto_disabled",
    "tun_mode::auto_disable_failed",
    "app_restart::core_stop_failed",
    "app_quit::core_stop_failed",
    "update_with_clash_proxy",
    "update_failed_even_with_clash",
    "reactivate_profiles::error",
    "update_failed",
    "config_validate::boot_error",
    "config_validate::error",
    "config_validate::process_terminated",
    "config_validate::script_error",
    "config_validate::script_syntax_error",
    "config_validate::script_missing_main",
    "config_validate::file_not_found",
    "config_validate::yaml_syntax_error",
    "config_validate::yaml_read_error",
    "config_validate::yaml_mapping_error",
    "config_validate::merge_syntax_error",
    "config_validate::merge_mapping_error",
    "config_core::change_success",
    "config_core::change_error",
    "mixed_port::fallback",
    "mixed_port::fallback_error",
};

// The last enumerator is 33, so the count must be 34. A new status belongs before the last one, or
// this line has to name the new last; swapped keys are not noticed here.
static_assert(static_cast<std::size_t>(NoticeStatus::MixedPortFallbackError) + 1 == kNoticeStatusCount);

}  // namespace

std::string_view notice_status_key(NoticeStatus status) {
    // A value beyond the table throws std::out_of_range instead of reading past it.
    return kKeys.at(static_cast<std::size_t>(status));
}

}  // namespace norvane::notify
