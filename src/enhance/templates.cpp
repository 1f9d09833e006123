/*
 * Creates the record and starting text for a new chain item in memory. Each public function
 * chooses the type, extension and text, and make_item() fills the record and stamps the time. The
 * three list kinds share seq_template() and always get a generated uid, while merge and script
 * items accept one from the caller.
 */
#include "src/enhance/templates.hpp"

#include <chrono>
#include <random>

#include "src/enhance/default_script.hpp"

namespace norvane::enhance {

namespace {

constexpr std::string_view kUidAlphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

config::PrfItem make_item(std::string uid, std::string type, std::string_view extension,
                          std::string content) {
    config::PrfItem item;
    // Built before uid is moved into the record on the next line; the other way round the file
    // name would lose its uid.
    item.file = uid + std::string(extension);
    item.uid = std::move(uid);
    item.itype = std::move(type);
    item.updated = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    item.file_data = std::move(content);
    return item;
}

// Leaves three empty lists, which read back as an edit that changes nothing.
std::string seq_template(std::string_view title) {
    std::string text = "# Profile Enhancement ";
    text += title;
    text += " Template for Norvane\n\nprepend: []\n\nappend: []\n\ndelete: []\n";
    return text;
}

}  // namespace

std::string generate_item_uid(char prefix) {
    // One generator per thread, seeded on first use, so concurrent calls need no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // Both bounds are inclusive, hence the minus one.
    std::uniform_int_distribution<std::size_t> pick(0, kUidAlphabet.size() - 1);
    std::string uid(1, prefix);
    for (int i = 0; i < 11; ++i) uid += kUidAlphabet[pick(rng)];
    return uid;
}

config::PrfItem merge_template_text(std::optional<std::string> uid) {
    std::string text = "# Profile Enhancement Merge Template for Norvane\n\n";
    if (uid) text += "profile:\n  store-selected: true\n";
    return make_item(uid ? std::move(*uid) : generate_item_uid('m'), "merge", ".yaml", std::move(text));
}

config::PrfItem script_template_text(std::optional<std::string> uid) {
    return make_item(uid ? std::move(*uid) : generate_item_uid('s'), "script", ".js",
                     std::string(kDefaultScriptText));
}

config::PrfItem rules_template_text() {
    return make_item(generate_item_uid('r'), "rules", ".yaml", seq_template("Rules"));
}

config::PrfItem proxies_template_text() {
    return make_item(generate_item_uid('p'), "proxies", ".yaml", seq_template("Proxies"));
}

config::PrfItem groups_template_text() {
    return make_item(generate_item_uid('g'), "groups", ".yaml", seq_template("Groups"));
}

}  // namespace norvane::enhance
