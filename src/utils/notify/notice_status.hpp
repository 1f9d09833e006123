#pragma once
// The keys of the notices the front-end shows: it picks wording and severity
// by the key, the message carries the details.

#include <cstdint>
#include <string_view>

namespace norvane::notify {

enum class NoticeStatus : std::uint8_t {
    Info,
    ImportSubUrlOk,
    ImportSubUrlError,
    SetConfigError,
    CoreStartError,
    ServiceCoreRepairRequired,
    ServiceCoreAppDataNotOwned,
    ServiceCoreSidecarFallback,
    DnsOverrideAutoDisabled,
    EnhanceDiscardedKeys,
    TunModeAutoDisabled,
    TunModeAutoDisableFailed,
    AppRestartCoreStopFailed,
    AppQuitCoreStopFailed,
    UpdateWithClashProxy,
    UpdateFailedEvenWithClash,
    ReactivateProfilesError,
    UpdateFailed,
    ConfigValidateBootError,
    ConfigValidateError,
    ConfigValidateProcessTerminated,
    ConfigValidateScriptError,
    ConfigValidateScriptSyntaxError,
    ConfigValidateScriptMissingMain,
    ConfigValidateFileNotFound,
    ConfigValidateYamlSyntaxError,
    ConfigValidateYamlReadError,
    ConfigValidateYamlMappingError,
    ConfigValidateMergeSyntaxError,
    ConfigValidateMergeMappingError,
    ConfigCoreChangeSuccess,
    ConfigCoreChangeError,
    MixedPortFallback,
    MixedPortFallbackError,
};

inline constexpr std::size_t kNoticeStatusCount = 34;

// The key as the front-end receives it: "info", "import_sub_url::ok", ...
std::string_view notice_status_key(NoticeStatus status);

}  // namespace norvane::notify
