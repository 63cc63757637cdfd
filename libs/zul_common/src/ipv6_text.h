// Recognising IPv6 addresses written as text, alone or as a bracketed endpoint with a port.
#pragma once

#include <string_view>

namespace zul_common {

// True for the whole text being either an IPv6 address ("fe80::1", "::1", "2001:db8::") or a
// bracketed one followed by a colon and decimal digits ("[fe80::1]:21116", "[::1]:21116"); any
// Unicode decimal digit counts in the port part. An address is accepted when it is groups of 1
// to 4 hexadecimal digits joined by one or two colons (at least two groups), or whatever the
// system's IPv6 parser reads, which adds the forms that start or end with "::". Nothing may
// follow the text, a line break included. Keeps no state; any thread may call it. Runs in time
// linear in the text and without recursion, so any length is safe.
bool is_ipv6_str(std::string_view text);

}  // namespace zul_common
