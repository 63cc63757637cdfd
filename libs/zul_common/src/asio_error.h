// The system's error value for an error code of the asynchronous runtime.
#pragma once

#include <boost/system/error_code.hpp>

#include "libs/zul_common/src/result.h"

namespace zul_common {

// An operating-system code keeps its errno, kind and text (Error::from_errno); a code of any
// other category (end of file, a TLS library's error, ...) becomes a plain message error with
// the category's text.
Error error_from_asio(const boost::system::error_code& ec);

}  // namespace zul_common
