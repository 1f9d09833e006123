/*
 * Checks mask_urls on whole log-like lines, so that the text around a URL is tested along with the
 * cut.
 */
#include "libs/codec/mask.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace norvane::codec {
namespace {

TEST(MaskUrls, KeepsSchemeAndHostOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The cases cover what ends a URL (a space, a closing quote, a line feed, the end of the
    // text), a port that stays with its host, credentials with no path after them, and a "://"
    // without a scheme, which is left alone.
    const Case cases[] = {
        {"no address here", "no address here"},
        {"fetch https://sub.example.com/api/v1?token=abc failed", "fetch https://sub.example.com/*** failed"},
        {"msg=\"http://user:pw@10.0.0.1:8080/x\"", "msg=\"http://10.0.0.1:8080/***\""},
        {"https://example.com", "https://example.com"},
        {"https://a.example/p and ws://b.example?k=v", "https://a.example/*** and ws://b.example/***"},
        {"https://secret@host.example", "https://host.example"},
        {"not a scheme ://x/y", "not a scheme ://x/y"},
        {"line1 http://h/a\nline2", "line1 http://h/***\nline2"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_urls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace norvane::codec
