// The HTTPS proxy road waits for the two TLS stacks; until then it refuses.
#include "libs/zul_common/src/proxy.h"

namespace zul_common::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<ProxyResult<BoxedStream>> Proxy::https_connect_builtin_tls(tcp::socket,
                                                                            const TargetAddr&,
                                                                            bool) const {
  co_return ProxyError::io(Error::io(ErrorKind::Unsupported, "HTTPS proxies are not supported"));
}

asio::awaitable<ProxyResult<BoxedStream>> Proxy::https_connect_nativetls(tcp::socket,
                                                                          const TargetAddr&,
                                                                          bool) const {
  co_return ProxyError::io(Error::io(ErrorKind::Unsupported, "HTTPS proxies are not supported"));
}

asio::awaitable<Result<BoxedStream>> Proxy::https_connect_builtin_tls_wrap_danger(
    std::optional<tcp::socket>, const TargetAddr&, const std::string&, const tcp::endpoint&,
    const tcp::endpoint&, bool, std::optional<bool>, std::optional<bool>) const {
  co_return Error::io(ErrorKind::Unsupported, "HTTPS proxies are not supported");
}

asio::awaitable<Result<BoxedStream>> Proxy::https_connect_nativetls_wrap_danger(
    const tcp::endpoint&, const tcp::endpoint&, const TargetAddr&, const std::string&,
    std::optional<bool>) const {
  co_return Error::io(ErrorKind::Unsupported, "HTTPS proxies are not supported");
}

}  // namespace zul_common::proxy
