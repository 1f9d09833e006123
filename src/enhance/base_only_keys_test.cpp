/*
 * Checks how listening addresses are moved to loopback when LAN access is off. Two table-driven
 * tests parse a YAML text, hand the mapping to a binding function that edits it in place, and
 * compare both the edited mapping and the returned names of dropped entries with the table. One
 * test covers a full configuration, the other a DNS settings file. Every case then runs again on a
 * newly parsed mapping with LAN access on, where nothing may change.
 */
#include "src/enhance/base_only_keys.hpp"

#include <gtest/gtest.h>

#include "src/enhance/test_support.hpp"

namespace norvane::enhance {
namespace {

using namespace testing;

// Each listening address as the core reads it, and what it becomes without
// LAN access: on loopback with its port, or dropped and named.
TEST(LoopbackBinding, EveryFormEndsOnLoopbackOrIsDropped) {
    // A case that drops nothing leaves `dropped` out; its empty default is still compared, so an
    // unexpected drop fails the case.
    struct Case {
        const char* name;
        const char* config;
        const char* expected;  // the mapping afterwards
        std::vector<std::string> dropped = {};
    };
    const Case cases[] = {
        {"server URL without a host", "ss-config: 'ss://c:p@'\n", "{}\n", {"ss-config"}},
        {"server URL with an empty host", "ss-config: 'ss://c:p@:1'\n",
         "ss-config: 'ss://c:p@127.0.0.1:1'\n"},
        {"each element of the host list", "vmess-config: 'vmess://u@127.0.0.1:1,:2,'\n",
         "vmess-config: 'vmess://u@127.0.0.1:1,127.0.0.1:2'\n"},
        {"the host after the last @, before query and fragment",
         "ss-config: 'ss://a@b:p@0.0.0.0:1/x?y=@z#@w'\n", "ss-config: 'ss://a@b:p@127.0.0.1:1/x?y=@z#@w'\n"},
        {"a URL without an authority has no host", "ss-config: 'ss:c:p@0.0.0.0:1'\n", "{}\n", {"ss-config"}},
        {"a server on loopback stays", "ss-config: 'ss://c:p@[::1]:1'\n", "ss-config: 'ss://c:p@[::1]:1'\n"},
        {"no server", "ss-config: ''\n", "ss-config: ''\n"},
        {"a binary server URL", "ss-config: !!binary c3M6Ly9jOnBAOjE=\n",
         "ss-config: 'ss://c:p@127.0.0.1:1'\n"},
        {"TUIC list with an empty element", "tuic-server: {enable: true, listen: '127.0.0.1:8443,'}\n",
         "tuic-server: {enable: true, listen: '127.0.0.1:8443'}\n"},
        {"TUIC without an address", "tuic-server: {enable: true}\n", "{}\n", {"tuic-server"}},
        {"TUIC switched off", "tuic-server: {enable: false}\n", "tuic-server: {enable: false}\n"},
        {"tunnel mapping without an address",
         "tunnels: [{network: [tcp], target: '1.1.1.1:53'}, 'tcp,:1,1.1.1.1:53']\n",
         "tunnels: ['tcp,127.0.0.1:1,1.1.1.1:53']\n",
         {"tunnels.0"}},
        {"DNS address without a port", "dns: {listen: '53'}\n", "dns: {}\n", {"dns.listen"}},
        {"DNS address with an empty host", "dns: {listen: ':53'}\n", "dns: {listen: '127.0.0.1:53'}\n"},
        {"DNS address without a port number", "dns: {listen: ':'}\n", "dns: {}\n", {"dns.listen"}},
        {"every spelling of a listener's address",
         "listeners: [{name: a, port: 1, Listen: '::1', listen_: x, "
         "LISTEN: '0.0.0.0'}]\n",
         "listeners: [{name: a, port: 1, Listen: '::1', listen_: x, LISTEN: 127.0.0.1}]\n"},
        // Lower-cased on the way to the core, each is the section it becomes.
        {"a section in capitals", "DNS: {listen: '0.0.0.0:53'}\n", "DNS: {listen: '127.0.0.1:53'}\n"},
        {"a section in mixed case, named in its spelling",
         "TUIC-Server: {enable: true, listen: ':'}\n",
         "{}\n",
         {"TUIC-Server"}},
        {"a list section in another case",
         "Tunnels: ['tcp,0.0.0.0:1,1.1.1.1:53', 'tcp,:,1.1.1.1:53']\n",
         "Tunnels: ['tcp,127.0.0.1:1,1.1.1.1:53']\n",
         {"Tunnels.1"}},
        {"both spellings", "listeners: [{name: a, port: 1}]\nListeners: [{name: b, port: 2, listen: '::'}]\n",
         "listeners: [{name: a, port: 1, listen: 127.0.0.1}]\nListeners: [{name: b, port: 2, listen: "
         "127.0.0.1}]\n"},
        {"tunnel address without a port number",
         "tunnels: [{network: [tcp], address: '0.0.0.0:', target: x}]\n",
         "tunnels: []\n",
         {"tunnels.0"}},
        {"TUIC element without a port number", "tuic-server: {enable: true, listen: ':,:8443'}\n",
         "tuic-server: {enable: true, listen: '127.0.0.1:8443'}\n"},
        {"listener without an address", "listeners: [{name: a, type: mixed, port: 1}]\n",
         "listeners: [{name: a, type: mixed, port: 1, listen: 127.0.0.1}]\n"},
    };
    for (const auto& c : cases) {
        values::YamlMapping m = ym(c.config);
        // The call edits `m` and returns only the names of what it removed, so both are checked: a
        // removal that goes unreported would pass a look at the mapping alone.
        LoopbackBinding bound = bind_listeners_to_loopback(m, false);
        EXPECT_EQ(dump(m), normal(c.expected)) << c.name;
        EXPECT_EQ(bound.dropped, c.dropped) << c.name;
        // `m` has been edited by now, so the LAN run needs its own parse. It must keep even the
        // entries that the first run drops, such as a DNS address of ':'.
        values::YamlMapping lan = ym(c.config);
        bind_listeners_to_loopback(lan, true);
        EXPECT_EQ(dump(lan), normal(c.config)) << c.name << ": with LAN access";
    }
}

// A DNS settings file from outside: its DNS keys are those under "dns", or
// the file's own without that key; nothing else in it listens.
TEST(LoopbackBinding, TheDnsSettingsFilesServerEndsOnLoopback) {
    struct Case {
        const char* name;
        const char* file;
        const char* expected;
        std::vector<std::string> dropped = {};
    };
    const Case cases[] = {
        {"under dns", "dns: {enable: true, listen: '0.0.0.0:1053'}\n",
         "dns: {enable: true, listen: '127.0.0.1:1053'}\n"},
        {"without dns", "enable: true\nlisten: '[::]:53'\nhosts: {a: 1.2.3.4}\n",
         "enable: true\nlisten: '127.0.0.1:53'\nhosts: {a: 1.2.3.4}\n"},
        {"no port", "dns: {listen: '0.0.0.0'}\n", "dns: {}\n", {"dns.listen"}},
        {"loopback stays", "dns: {listen: '[::1]:53'}\n", "dns: {listen: '[::1]:53'}\n"},
        {"no server", "dns: {listen: ''}\n", "dns: {listen: ''}\n"},
        // The chain applies no DNS keys of a "dns" that is not a mapping.
        {"dns that is no mapping", "dns: x\nlisten: '0.0.0.0:53'\n", "dns: x\nlisten: '0.0.0.0:53'\n"},
        {"a listener list means nothing here", "listeners: [{name: a, type: mixed, port: 1}]\n",
         "listeners: [{name: a, type: mixed, port: 1}]\n"},
    };
    for (const auto& c : cases) {
        values::YamlMapping m = ym(c.file);
        LoopbackBinding bound = bind_dns_settings_to_loopback(m, false);
        EXPECT_EQ(dump(m), normal(c.expected)) << c.name;
        EXPECT_EQ(bound.dropped, c.dropped) << c.name;
        values::YamlMapping lan = ym(c.file);
        // The returned names are not looked at here; comparing the dump with the input text is
        // enough to show that nothing was removed or rewritten.
        bind_dns_settings_to_loopback(lan, true);
        EXPECT_EQ(dump(lan), normal(c.file)) << c.name << ": with LAN access";
    }
}

}  // namespace
}  // namespace norvane::enhance
