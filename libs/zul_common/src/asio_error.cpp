/*
 * Chooses by category, because the same number means different things in different categories.
 */
#include "libs/zul_common/src/asio_error.h"

namespace zul_common {

Error error_from_asio(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error::msg(ec.message());
}

}  // namespace zul_common
