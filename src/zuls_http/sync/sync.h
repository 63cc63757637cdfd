// State shared with the account synchronisation: the peers this device controls and whether
// the account is a professional one. Safe for concurrent use from any thread.
#pragma once

#include <string>
#include <vector>

namespace libkorvel::zuls_http::sync {

// Replaces the list of controlled peers whole.
void set_controlled_peers(std::vector<std::string> peers);

// A copy of the list of controlled peers.
std::vector<std::string> controlled_peers();

// Whether the account is a professional one; false unless the account code says so.
bool is_pro();

// Sets the professional flag; for the account code (not part of this process) and tests.
void set_pro(bool pro);

}  // namespace libkorvel::zuls_http::sync
