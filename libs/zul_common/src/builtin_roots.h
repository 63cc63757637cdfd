// The public root certificates the built-in TLS stack trusts, compiled into the program.
//
// The build turns a published bundle of web-PKI roots (the Mozilla set that Debian's
// ca-certificates package ships) into a source file of the build tree, so the set is fixed
// at build time and no file or environment variable changes it at run time.
#pragma once

#include <string_view>

namespace zul_common::verifier {

// Every root certificate as PEM CERTIFICATE blocks, one after another. Static storage.
std::string_view builtin_roots_pem();

}  // namespace zul_common::verifier
