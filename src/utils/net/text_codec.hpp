#pragma once
// Small text conversions the HTTP client needs: percent-decoding, lossy UTF-8
// and decoding a response body by its declared character set.

#include "libs/codec/charset.hpp"
#include "libs/codec/text.hpp"

namespace norvane::net {

using codec::content_type_charset;
using codec::decode_body_text;
using codec::percent_decode;
using codec::utf8_lossy;

}  // namespace norvane::net
