// The strict JSON reader of the local protocol.
//
// parse() accepts exactly one JSON value in UTF-8 text, with only space, tab, line feed and
// carriage return around its tokens, and builds its Document. It rejects, among everything
// that is not JSON: a byte-order mark, any text after the value, invalid UTF-8, raw control
// characters and lone surrogate escapes inside strings, leading zeros, and arrays and objects
// nested more than kMaxDepth levels deep (the outermost value is level 1).
//
// Pure function: no state, no locks, safe on any thread. The error text only says where the
// text stopped being acceptable; no caller shows it.
#pragma once

#include <string_view>

#include "libs/zul_common/src/json/value.h"
#include "libs/zul_common/src/result.h"

namespace zul_common::json {

inline constexpr int kMaxDepth = 127;

Result<Document> parse(std::string_view text);

}  // namespace zul_common::json
