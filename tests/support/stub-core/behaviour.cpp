/*
 * Turns a JSON mapping into the Behaviour settings that steer the stub core, and overlays one such
 * mapping on another. Parsing starts from a default Behaviour, so a key that is absent or null
 * leaves its default in place, and keys nobody looks up are ignored. Small typed readers handle
 * the scalar keys first; the named choices, lists and nested mappings follow once the scalars have
 * passed. A failure at any stage returns an error text instead of a partly filled Behaviour.
 */
#include "tests/support/stub-core/behaviour.hpp"

#include "tests/support/stub-core/options.hpp"
#include "tests/support/stub-core/util.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace norvane::stub_core {

using json = nlohmann::ordered_json;

// Shallow overlay: a key in `over` replaces the whole value in `base`, nested mappings included.
// With nodes {a} in `base` and nodes {b} in `over`, only b remains. A null in `over` also
// replaces, which puts that setting back to its default when read. An `over` that is not a mapping
// changes nothing, while such a `base` is discarded and started afresh.
void merge_behaviour_source(json& base, const json& over) {
    if (!over.is_object()) return;
    if (!base.is_object()) base = json::object();
    for (auto it = over.begin(); it != over.end(); ++it) base[it.key()] = it.value();
}

namespace {

// Leaves `out` untouched when the key is missing or null, so the caller's initial value serves as
// the default. Types are not coerced: both "5" and 5.0 are errors.
Status want_int(const json& m, const char* key, int& out) {
    auto it = m.find(key);
    if (it == m.end() || it->is_null()) return {};
    if (!it->is_number_integer()) return fail(fmt::format("stub-core: {} must be an integer", key));
    out = it->get<int>();
    return {};
}

// Same rules as want_int, but keeps "not set" apart from 0, so an exit-before-ready of 0 still
// counts as given.
Status want_opt_int(const json& m, const char* key, std::optional<int>& out) {
    auto it = m.find(key);
    if (it == m.end() || it->is_null()) return {};
    if (!it->is_number_integer()) return fail(fmt::format("stub-core: {} must be an integer", key));
    out = it->get<int>();
    return {};
}

Status want_bool(const json& m, const char* key, bool& out) {
    auto it = m.find(key);
    if (it == m.end() || it->is_null()) return {};
    if (!it->is_boolean()) return fail(fmt::format("stub-core: {} must be true or false", key));
    out = it->get<bool>();
    return {};
}

// An empty string counts as set; only a missing or null key leaves the optional as it was.
Status want_text(const json& m, const char* key, std::optional<std::string>& out) {
    auto it = m.find(key);
    if (it == m.end() || it->is_null()) return {};
    if (!it->is_string()) return fail(fmt::format("stub-core: {} must be a string", key));
    out = it->get<std::string>();
    return {};
}

// Builds one canned reply. `path` is the only required key, and the method falls back to GET. When
// both `file` and `body` are given, `file` wins and `body` is ignored, though its type is still
// checked.
Result<CannedReply> read_reply(const json& r, const std::string& base_dir) {
    if (!r.is_object()) return fail("stub-core: replies entries must be mappings");
    CannedReply out;
    std::optional<std::string> method, path, body, file, type;
    if (auto s = want_text(r, "method", method); !s) return std::unexpected(s.error());
    if (auto s = want_text(r, "path", path); !s) return std::unexpected(s.error());
    if (auto s = want_text(r, "body", body); !s) return std::unexpected(s.error());
    if (auto s = want_text(r, "file", file); !s) return std::unexpected(s.error());
    if (auto s = want_text(r, "content-type", type); !s) return std::unexpected(s.error());
    if (auto s = want_int(r, "status", out.status); !s) return std::unexpected(s.error());
    if (!path) return fail("stub-core: a reply needs a path");
    out.path = *path;
    out.method = method ? *method : "GET";
    // The cast to unsigned char is needed because toupper is undefined for negative char values
    // other than EOF.
    for (auto& c : out.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (type) out.content_type = *type;
    if (file) {
        std::string full = join_path(base_dir, *file);
        // Read in full while parsing, so later edits to the file do not reach the reply. Binary
        // mode keeps the bytes as they are on disk.
        std::ifstream in(full, std::ios::binary);
        if (!in) return fail(fmt::format("stub-core: cannot read reply file {}", full));
        std::ostringstream ss;
        ss << in.rdbuf();
        out.body = ss.str();
    } else if (body) {
        out.body = *body;
    }
    return out;
}

}  // namespace

// A null document is valid and means all defaults; any other non-mapping is an error. `base_dir`
// is used only to locate the files named by replies.
Result<Behaviour> read_behaviour(const json& m, const std::string& base_dir) {
    Behaviour b;
    if (m.is_null()) return b;
    if (!m.is_object()) return fail("stub-core: must be a mapping");
    std::optional<std::string> check;
    Status st;
    // Keeps the first failure and drops later ones. The remaining reads still run, so if both
    // `check` and `tick-ms` have the wrong type, the error names `check`.
    auto run = [&](Status s) {
        if (st && !s) st = s;
    };
    run(want_text(m, "check", check));
    run(want_int(m, "check-exit-code", b.check_exit_code));
    run(want_text(m, "check-stdout", b.check_stdout));
    run(want_text(m, "check-stderr", b.check_stderr));
    run(want_int(m, "check-signal", b.check_signal));
    run(want_int(m, "ready-delay-ms", b.ready_delay_ms));
    run(want_text(m, "ready-when-file", b.ready_when_file));
    run(want_bool(m, "never-ready", b.never_ready));
    run(want_opt_int(m, "exit-before-ready", b.exit_before_ready));
    run(want_int(m, "exit-before-ready-ms", b.exit_before_ready_ms));
    std::optional<std::string> sigterm, group_child_sigterm;
    run(want_text(m, "sigterm", sigterm));
    run(want_int(m, "sigterm-exit-delay-ms", b.sigterm_exit_delay_ms));
    run(want_bool(m, "group-child", b.group_child));
    run(want_text(m, "group-child-sigterm", group_child_sigterm));
    run(want_bool(m, "group-child-session", b.group_child_session));
    run(want_bool(m, "parent-group", b.parent_group));
    run(want_opt_int(m, "exit-after-ready", b.exit_after_ready));
    run(want_int(m, "exit-after-ready-ms", b.exit_after_ready_ms));
    run(want_bool(m, "mixed-port-busy", b.mixed_port_busy));
    run(want_text(m, "ready-stdout", b.ready_stdout));
    run(want_text(m, "reload-error", b.reload_error));
    run(want_int(m, "reply-delay-ms", b.reply_delay_ms));
    run(want_bool(m, "ws-answer-control", b.ws_answer_control));
    run(want_int(m, "tick-ms", b.tick_ms));
    run(want_text(m, "version", b.version));
    run(want_text(m, "upgrade-error", b.upgrade_error));
    run(want_text(m, "geo-error", b.geo_error));
    run(want_text(m, "ui-error", b.ui_error));
    run(want_text(m, "restart-error", b.restart_error));
    run(want_text(m, "provider-update-error", b.provider_update_error));
    run(want_bool(m, "dns-flush", b.dns_flush));
    // Must come before the parsed values are used: past this point every scalar is either well
    // typed or at its default.
    if (!st) return std::unexpected(st.error());
    if (b.tick_ms <= 0) return fail("stub-core: tick-ms must be above 0");
    // Each pair links a parsed text to the field it sets, so both SIGTERM settings accept the same
    // two words. Without a text the field keeps its default.
    for (auto [text, out] :
         {std::pair{&sigterm, &b.sigterm}, std::pair{&group_child_sigterm, &b.group_child_sigterm}}) {
        if (!*text) continue;
        if (**text == "exit")
            *out = Behaviour::OnTerm::exit;
        else if (**text == "ignore")
            *out = Behaviour::OnTerm::ignore;
        else
            return fail(fmt::format("stub-core: unknown SIGTERM answer {}", **text));
    }
    if (check) {
        // Matched exactly, case included: "Exit" is rejected as unknown. A new outcome needs an
        // entry here to be selectable.
        static const std::pair<const char*, CheckOutcome> names[] = {
            {"normal", CheckOutcome::normal},
            {"fatal-stderr", CheckOutcome::fatal_stderr},
            {"exit", CheckOutcome::exit},
            {"signal", CheckOutcome::signal},
            {"invalid-utf8", CheckOutcome::invalid_utf8},
            {"hang", CheckOutcome::hang}};
        bool known = false;
        for (const auto& [name, outcome] : names)
            if (*check == name) b.check = outcome, known = true;
        if (!known) return fail(fmt::format("stub-core: unknown check outcome {}", *check));
    }
    if (auto it = m.find("reply-delay-paths"); it != m.end() && !it->is_null()) {
        if (!it->is_array()) return fail("stub-core: reply-delay-paths must be a list");
        for (const auto& p : *it) {
            if (!p.is_string()) return fail("stub-core: reply-delay-paths must hold strings");
            b.reply_delay_paths.push_back(p.get<std::string>());
        }
    }
    // Keyed by node name exactly as written. An entry may give just one of its keys; {"fail":
    // true} leaves delay_ms at its default.
    if (auto it = m.find("nodes"); it != m.end() && !it->is_null()) {
        if (!it->is_object()) return fail("stub-core: nodes must be a mapping");
        for (auto n = it->begin(); n != it->end(); ++n) {
            NodeBehaviour nb;
            if (!n->is_object()) return fail("stub-core: nodes entries must be mappings");
            if (auto s = want_int(*n, "delay-ms", nb.delay_ms); !s) return std::unexpected(s.error());
            if (auto s = want_bool(*n, "fail", nb.fail); !s) return std::unexpected(s.error());
            b.nodes[n.key()] = nb;
        }
    }
    // List order is kept and repeated entries are not merged. One bad entry fails the whole
    // document.
    if (auto it = m.find("replies"); it != m.end() && !it->is_null()) {
        if (!it->is_array()) return fail("stub-core: replies must be a list");
        for (const auto& r : *it) {
            auto reply = read_reply(r, base_dir);
            if (!reply) return std::unexpected(reply.error());
            b.replies.push_back(std::move(*reply));
        }
    }
    if (auto it = m.find("hosts"); it != m.end() && !it->is_null()) {
        if (!it->is_object()) return fail("stub-core: hosts must be a mapping");
        // Names go through to_lower before storing, so lookups need the same folding. Names that
        // differ only in case share one entry and the later one wins. The address is only checked
        // to be a string, not parsed.
        for (auto h = it->begin(); h != it->end(); ++h) {
            if (!h->is_string()) return fail("stub-core: hosts entries must be addresses");
            b.hosts[to_lower(h.key())] = h->get<std::string>();
        }
    }
    return b;
}

}  // namespace norvane::stub_core
