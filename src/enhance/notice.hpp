#pragma once
// Notices to the web view ("pallow://notice-message", payload [status,
// message]). The events layer installs the sink; until then notices are
// dropped.

#include <memory>
#include <string_view>

namespace norvane::enhance {

inline constexpr std::string_view kNoticeDiscardedKeys = "enhance::discarded_keys";
inline constexpr std::string_view kNoticeValidateError = "config_validate::error";
inline constexpr std::string_view kNoticeProcessTerminated = "config_validate::process_terminated";
inline constexpr std::string_view kNoticeScriptError = "config_validate::script_error";
inline constexpr std::string_view kNoticeScriptSyntaxError = "config_validate::script_syntax_error";
inline constexpr std::string_view kNoticeScriptMissingMain = "config_validate::script_missing_main";
inline constexpr std::string_view kNoticeFileNotFound = "config_validate::file_not_found";
inline constexpr std::string_view kNoticeYamlSyntaxError = "config_validate::yaml_syntax_error";
inline constexpr std::string_view kNoticeYamlReadError = "config_validate::yaml_read_error";
inline constexpr std::string_view kNoticeYamlMappingError = "config_validate::yaml_mapping_error";
inline constexpr std::string_view kNoticeMergeSyntaxError = "config_validate::merge_syntax_error";
inline constexpr std::string_view kNoticeMergeMappingError = "config_validate::merge_mapping_error";

class NoticeSink {
public:
    virtual ~NoticeSink() = default;
    virtual void send_notice(std::string_view status, std::string_view message) = 0;
};

// Installs the process-wide sink (nullptr: notices are dropped).
void set_notice_sink(std::shared_ptr<NoticeSink> sink);
std::shared_ptr<NoticeSink> notice_sink();

// Sends through the installed sink, if any.
void send_notice(std::string_view status, std::string_view message);

}  // namespace norvane::enhance
