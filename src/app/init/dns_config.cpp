/*
 * Builds the default DNS document in memory and saves it to the home folder if no such file is
 * found there. The document is built from nested ordered mappings, and the writer returns success
 * without touching a file that exists.
 */
#include "src/app/init/dns_config.hpp"

#include <filesystem>

#include "libs/logging/log.hpp"
#include "src/utils/dirs/dirs.hpp"
#include "src/utils/files/files.hpp"

namespace norvane::init {

namespace fs = std::filesystem;
using values::YamlMapping;
using values::YamlSequence;
using values::YamlValue;

namespace {

YamlSequence texts(std::initializer_list<const char*> items) {
    YamlSequence out;
    for (const char* item : items) out.emplace_back(item);
    return out;
}

}  // namespace

YamlMapping default_dns_config() {
    // Built first because it is moved into the dns mapping as its last entry; it must not be used
    // after that.
    YamlMapping fallback_filter;
    fallback_filter.insert("geoip", true);
    fallback_filter.insert("geoip-code", "CN");
    fallback_filter.insert("ipcidr", texts({"240.0.0.0/4", "0.0.0.0/32"}));
    fallback_filter.insert("domain", texts({"+.google.com", "+.facebook.com", "+.youtube.com"}));

    // Insertion order is the key order of the document, and the test checks the position of the
    // last key, so a new key belongs before "fallback-filter" and changes the expected count of
    // 20.
    YamlMapping dns;
    dns.insert("enable", true);
    dns.insert("ipv6", true);
    dns.insert("listen", ":53");
    dns.insert("enhanced-mode", "fake-ip");
    dns.insert("fake-ip-range", "198.18.0.1/16");
    dns.insert("fake-ip-range6", "fdfe:dcba:9876::1/64");
    dns.insert("fake-ip-filter-mode", "blacklist");
    dns.insert("prefer-h3", false);
    dns.insert("respect-rules", false);
    dns.insert("use-hosts", false);
    dns.insert("use-system-hosts", false);
    dns.insert("fake-ip-filter",
               texts({"*.lan", "*.local", "*.arpa", "time.*.com", "ntp.*.com", "+.market.xiaomi.com",
                      "localhost.ptlogin2.qq.com", "*.msftncsi.com", "www.msftconnecttest.com"}));
    dns.insert("default-nameserver",
               texts({"system", "223.6.6.6", "8.8.8.8", "2400:3200::1", "2001:4860:4860::8888"}));
    dns.insert("nameserver",
               texts({"8.8.8.8", "https://doh.pub/dns-query", "https://dns.alidns.com/dns-query"}));
    dns.insert("fallback", YamlSequence{});
    dns.insert("nameserver-policy", YamlMapping{});
    dns.insert("proxy-server-nameserver", YamlSequence{});
    dns.insert("direct-nameserver", YamlSequence{});
    dns.insert("direct-nameserver-follow-policy", false);
    dns.insert("fallback-filter", std::move(fallback_filter));

    YamlMapping doc;
    doc.insert("dns", std::move(dns));
    doc.insert("hosts", YamlMapping{});
    return doc;
}

runtime::Task<Status> write_default_dns_config() {
    YamlMapping doc = default_dns_config();
    auto home = dirs::app_home_dir();
    if (!home) co_return std::unexpected(std::move(home.error()));
    fs::path path = *home / "dns_config.yaml";
    // With an error_code, exists returns false instead of throwing when the path cannot be
    // examined, and control then goes on to the save.
    std::error_code ec;
    if (fs::exists(path, ec)) co_return Status{};
    NV_LOG_INFO(Setup, "Creating default DNS config file");
    co_return co_await files::save_mapping_yaml(path, doc, std::string("# Norvane DNS Config"));
}

}  // namespace norvane::init
