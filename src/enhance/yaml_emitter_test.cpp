#include "src/enhance/yaml_emitter.hpp"

#include <gtest/gtest.h>

namespace norvane::enhance {
namespace {

TEST(EmitYaml, Cases) {
    struct Case {
        const char* what;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"filter patterns quoted",
         "dns:\n  fake-ip-filter:\n  - '*.lan'\n  - +.local\n  - .home\n  - a*b'c\n  - plain.example\n"
         "  nameserver:\n  - 1.1.1.1\n  - .x\n",
         "dns:\n  fake-ip-filter:\n  - '*.lan'\n  - '+.local'\n  - '.home'\n  - 'a*b''c'\n  - plain.example\n"
         "  nameserver:\n  - 1.1.1.1\n  - .x\n"},
        {"CR LF and a last line without end", "a: 1\r\nb: 2", "a: 1\nb: 2\n"},
        {"empty text", "", ""},
        {"flow list does not open a filter", "fake-ip-filter: []\n- +.x\n", "fake-ip-filter: []\n- +.x\n"},
        {"deeper lines keep the list open", "fake-ip-filter:\n- +.a\n  # note\n- +.b\nnext: 1\n- +.c\n",
         "fake-ip-filter:\n- '+.a'\n  # note\n- '+.b'\nnext: 1\n- +.c\n"},
        {"items deeper than the key", "fake-ip-filter:\n    - .x\n", "fake-ip-filter:\n    - '.x'\n"},
        {"empty item and quoted item", "fake-ip-filter:\n- \n- \"*.q\"\n",
         "fake-ip-filter:\n- \n- \"*.q\"\n"},
        {"tab is content", "\tfake-ip-filter:\n- .x\n", "\tfake-ip-filter:\n- .x\n"},
        {"CR without LF stays", "a: 1\r", "a: 1\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(emit_yaml(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace norvane::enhance
