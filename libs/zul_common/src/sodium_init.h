// The one start of libsodium for the whole process.
#pragma once

namespace zul_common {

// Starts libsodium the first time it is called; later calls return at once. Any thread may
// call it. Ends the process when the library cannot start (no secure random source), since
// no secret could be sealed or key made safely without it.
void init_sodium();

}  // namespace zul_common
