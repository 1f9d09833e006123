#include "src/ipc/sysproxy_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/values/failure_text.hpp"
#include "libs/values/json.hpp"
#include "src/config/settings/settings_json.hpp"
#include "src/core/listener/probe.hpp"
#include "src/feat/listener/proxy_ports.hpp"

namespace norvane::listener {

void write_json(std::string& out, const ListenerProbeOutcome& outcome) {
    out += outcome_json(outcome);
}

}  // namespace norvane::listener

namespace norvane::feat {

void write_json(std::string& out, const SaveProxyPortsOutcome& outcome) {
    out += save_outcome_json(outcome);
}

}  // namespace norvane::feat

namespace norvane::ipc {

template <>
inline constexpr std::string_view kResultName<listener::ListenerProbeOutcome> = "ListenerProbeOutcome";
template <>
inline constexpr std::string_view kResultName<feat::SaveProxyPortsOutcome> = "SaveProxyPortsOutcome";

namespace {

Failure wrong_type(const nlohmann::json& value, std::string_view expected) {
    return values::invalid_type(values::describe_json_value(value), expected);
}

// The fields of a record given as an object (any order, other keys ignored,
// the first missing one reported in field order) or as an array of exactly
// the fields in order. A value of another kind is rejected naming the record
// alone ("struct ListenerProbe"); an array of the wrong length with the count.
Result<std::vector<const nlohmann::json*>> record_fields(const nlohmann::json& value,
                                                         std::initializer_list<std::string_view> keys,
                                                         std::string_view record) {
    std::vector<const nlohmann::json*> out;
    if (value.is_object()) {
        for (std::string_view key : keys) {
            auto it = value.find(key);
            if (it == value.end()) return fail(values::missing_field(key));
            out.push_back(&*it);
        }
        return out;
    }
    if (value.is_array()) {
        if (value.size() != keys.size())
            return fail(values::invalid_length(value.size(),
                                               fmt::format("{} with {} elements", record, keys.size())));
        for (const auto& item : value) out.push_back(&item);
        return out;
    }
    return fail(wrong_type(value, record));
}

Result<listener::ListenerTransport> read_transport(const nlohmann::json& value) {
    std::string name;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        name = value.begin().key();
    } else {
        return fail(wrong_type(value, "enum ListenerTransport"));
    }
    if (name == "tcp") return listener::ListenerTransport::Tcp;
    if (name == "udp") return listener::ListenerTransport::Udp;
    return fail(Failure(fmt::format("unknown variant `{}`, expected `tcp` or `udp`", name)));
}

// The settings reader's form of a listener with its switch, so the command and
// the settings file cannot disagree on it.
Result<feat::ToggleableProxyPort> read_toggleable(const nlohmann::json& value) {
    return config::visit_toggleable_proxy_port_json(value);
}

}  // namespace

template <>
struct ArgumentCodec<listener::ListenerProbe> {
    static constexpr std::string_view type_name = "ListenerProbe";
    static constexpr bool kRecord = true;
    static Result<listener::ListenerProbe> read(const nlohmann::json& value,
                                                const shell::CommandRequest& request) {
        auto fields = record_fields(value, {"address", "transports"}, "struct ListenerProbe");
        if (!fields) return fail(fields.error());
        auto address = ArgumentCodec<std::string>::read(*(*fields)[0], request);
        if (!address) return fail(address.error());
        const nlohmann::json& list = *(*fields)[1];
        if (!list.is_array()) return fail(wrong_type(list, "a sequence"));
        listener::ListenerProbe probe{*address, {}};
        for (const auto& item : list) {
            auto transport = read_transport(item);
            if (!transport) return fail(transport.error());
            probe.transports.push_back(*transport);
        }
        return probe;
    }
};

template <>
struct ArgumentCodec<feat::ProxyPortSettings> {
    static constexpr std::string_view type_name = "ProxyPortSettings";
    static constexpr bool kRecord = true;
    static Result<feat::ProxyPortSettings> read(const nlohmann::json& value,
                                                const shell::CommandRequest& request) {
        auto fields = record_fields(value, {"mixedPort", "socks", "http", "redir", "tproxy"},
                                    "struct ProxyPortSettings");
        if (!fields) return fail(fields.error());
        feat::ProxyPortSettings settings;
        auto mixed = ArgumentCodec<std::uint16_t>::read(*(*fields)[0], request);
        if (!mixed) return fail(mixed.error());
        settings.mixed_port = *mixed;
        feat::ToggleableProxyPort* listeners[] = {&settings.socks, &settings.http, &settings.redir,
                                                  &settings.tproxy};
        for (std::size_t i = 0; i < 4; ++i) {
            auto listener = read_toggleable(*(*fields)[i + 1]);
            if (!listener) return fail(listener.error());
            *listeners[i] = *listener;
        }
        return settings;
    }
};

void add_sysproxy_commands(std::vector<CommandEntry>& commands) {
    // Tells whether a listener could bind the given address and transports: available, conflict
    // (port and transport), invalid or indeterminate (with a message).
    commands.push_back(task_command<listener::ListenerProbe>(
        {.name = "probe_listener",
         .failure = FailureForm::CommandFailure},
        {"request"},
        [](const shell::CommandRequest&, listener::ListenerProbe request)
            -> runtime::Task<std::expected<listener::ListenerProbeOutcome, CommandFailure>> {
            try {
                co_return co_await runtime::run_blocking(
                    [request = std::move(request)] { return listener::probe_listener_request(request); });
            } catch (const std::exception&) {
                co_return std::unexpected(command_failure_from_detail("listener probe task failed"));
            }
        }));

    // Saves the mixed, SOCKS, HTTP, redirect and transparent-proxy listener ports: checks them,
    // activates a checked candidate configuration and persists it; answers conflict with the taken
    // port and transport, and restores the previous configuration on failure.
    commands.push_back(task_command<feat::ProxyPortSettings>(
        {.name = "save_proxy_ports",
         .failure = FailureForm::CommandFailure,
         .sysproxy_codes = true},
        {"settings"},
        [](const shell::CommandRequest&, feat::ProxyPortSettings settings)
            -> runtime::Task<std::expected<feat::SaveProxyPortsOutcome, CommandFailure>> {
            auto outcome = co_await feat::apply_proxy_port_settings(settings);
            if (!outcome) co_return std::unexpected(command_failure_from_error(outcome.error()));
            co_return *outcome;
        }));
}

}  // namespace norvane::ipc
