/*
 * Opens TCP connections from "host:port" text and carries framed payloads over them, sealed once a
 * key is set. A target is read as a literal address or a name, names are looked up on a separate
 * pool, and the addresses are tried in turn until one connects. Outgoing payloads pass through
 * enc, the codec and the write buffer; incoming bytes take the reverse way through the read
 * buffer, the codec and dec. Both ends must set the key at the same point of the exchange, because
 * the nonces are counted and not sent.
 */
#include "libs/zul_common/src/tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <sodium.h>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "libs/zul_common/src/offload.h"
#include "libs/zul_common/src/sodium_init.h"
#include "libs/zul_common/src/timeout.h"
#include "libs/zul_common/src/unique_fd.h"

namespace zul_common::tcp {

namespace asio = boost::asio;
using asio::ip::tcp;

// The sizes are handed to libsodium without a length of their own, so a mismatch would make it
// read or write past the arrays.
static_assert(kKeyBytes == crypto_secretbox_KEYBYTES);
static_assert(kTagBytes == crypto_secretbox_MACBYTES);
static_assert(kNonceBytes == crypto_secretbox_NONCEBYTES);

// ---- Encrypt ----

Encrypt::Encrypt(std::span<const uint8_t, kKeyBytes> key) {
  // The library must be started before its functions are used; every keyed object passes through
  // here or is moved from one that did.
  init_sodium();
  std::memcpy(key_.data(), key.data(), kKeyBytes);
}

Encrypt::~Encrypt() {
  // sodium_memzero is used because a plain memset on a dying object may be optimised away.
  sodium_memzero(key_.data(), key_.size());
}

// The counters move with the key, so the nonce sequence goes on without repeating. The source's
// key is wiped, leaving one copy; the source must not seal or open anything afterwards.
Encrypt::Encrypt(Encrypt&& other) noexcept
    : key_(other.key_), send_counter_(other.send_counter_), recv_counter_(other.recv_counter_) {
  sodium_memzero(other.key_.data(), other.key_.size());
}

Encrypt& Encrypt::operator=(Encrypt&& other) noexcept {
  // Without this test, assigning an object to itself would wipe its own key.
  if (this != &other) {
    key_ = other.key_;
    send_counter_ = other.send_counter_;
    recv_counter_ = other.recv_counter_;
    sodium_memzero(other.key_.data(), other.key_.size());
  }
  return *this;
}

// The counter fills the first 8 bytes, lowest byte first, and the rest stay zero: 258 gives 2, 1,
// 0, 0 and so on.
std::array<uint8_t, kNonceBytes> Encrypt::nonce(uint64_t counter) {
  std::array<uint8_t, kNonceBytes> nonce{};
  for (size_t i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
  return nonce;
}

// Seals in place; the payload grows by the tag, so 100 bytes become 116. The counter steps before
// use, giving each payload sent under this key a new nonce.
void Encrypt::enc(Bytes& payload) {
  ++send_counter_;
  const auto nonce = Encrypt::nonce(send_counter_);
  const size_t length = payload.size();
  payload.resize(length + kTagBytes);
  // Taken after the resize, which may have moved the bytes.
  uint8_t* base = payload.data();
  // The tag goes in front of the ciphertext: slide the plaintext up first, then seal it where
  // it lies.
  std::memmove(base + kTagBytes, base, length);
  crypto_secretbox_detached(base + kTagBytes, base, base + kTagBytes, length, nonce.data(),
                            key_.data());
}

// Opens in place and drops the tag: 116 bytes become 100. The counter steps even for a payload
// that is too short or fails its check, so it counts payloads received, in line with the sender's
// count of payloads sealed. A lost or reordered payload therefore fails to open.
Result<void> Encrypt::dec(Bytes& payload) {
  ++recv_counter_;
  if (payload.size() < kTagBytes) return Error::io(ErrorKind::Other, std::string(kDecryptionError));
  const auto nonce = Encrypt::nonce(recv_counter_);
  uint8_t* base = payload.data();
  const size_t length = payload.size() - kTagBytes;
  // The tag is checked before anything is decrypted; on failure the payload still has its tag and
  // is of no use to the caller.
  if (crypto_secretbox_open_detached(base + kTagBytes, base + kTagBytes, base, length, nonce.data(),
                                     key_.data()) != 0) {
    return Error::io(ErrorKind::Other, std::string(kDecryptionError));
  }
  payload.erase(payload.begin(), payload.begin() + kTagBytes);
  return Ok();
}

// ---- Sockets and name lookup ----

namespace {

// Makes an asio operation give its error code as a value instead of throwing it out of the
// coroutine.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Guards g_resolver, which lookup threads read while set_resolver may replace it. An empty
// resolver means the system's lookup.
std::mutex g_resolver_mutex;
testing::Resolver g_resolver;

Error invalid_input(std::string_view text) {
  return Error::io(ErrorKind::InvalidInput, std::string(text));
}

// Blocks until the system answers. The port plays no part in the lookup and is only attached to
// each address found, in the order the system gave them.
Result<std::vector<SocketAddr>> system_resolve(std::string_view host, uint16_t port) {
  const std::string name(host);
  // getaddrinfo stops at the first nul byte and would look up a shortened, different name.
  if (name.find('\0') != std::string::npos) {
    return invalid_input("data provided contains a nul byte");
  }
  addrinfo hints{};
  // Without a socket type the same address could be listed once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // For this code alone the real cause is in errno, so it must be read before another call
    // changes it.
    if (rc == EAI_SYSTEM) return Error::from_errno(errno);
    return Error::msg(fmt::format("failed to lookup address information: {}", gai_strerror(rc)));
  }
  std::vector<SocketAddr> addrs;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
      addrs.emplace_back(asio::ip::address_v4(bytes), port);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      // The scope names the interface of a link-local address, which cannot be reached without it.
      addrs.emplace_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(found);
  return addrs;
}

// Decimal digits only, as a literal socket address writes its port.
std::optional<uint32_t> read_digits(std::string_view text, uint32_t max) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so with the port limit "70000" fails at its fifth digit, and a
    // longer text is not read on.
    if (value > max) return std::nullopt;
  }
  return value;
}

// The port of a "host:port" target that is not a literal: an optional "+", then digits.
std::optional<uint16_t> read_target_port(std::string_view text) {
  // "+80" gives 80, while a lone "+" leaves empty text, which read_digits refuses.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::optional<uint32_t> value = read_digits(text, std::numeric_limits<uint16_t>::max());
  if (!value) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

// A literal socket address: "a.b.c.d:port" or "[v6]:port", the IPv6 address optionally with a
// numeric zone ("%3"). The port may still be 0 here.
std::optional<SocketAddr> parse_literal(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The colon must follow the bracket directly; "[::1]" alone has no port and is no literal.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    uint32_t scope = 0;
    // "[fe80::1%3]:80" is split into the address fe80::1 and scope 3. The zone is cut off because
    // inet_pton does not accept it.
    if (const size_t percent = host.find('%'); percent != std::string_view::npos) {
      std::optional<uint32_t> zone =
          read_digits(host.substr(percent + 1), std::numeric_limits<uint32_t>::max() / 10);
      if (!zone) return std::nullopt;
      scope = *zone;
      host = host.substr(0, percent);
    }
    std::optional<uint32_t> port = read_digits(port_text, std::numeric_limits<uint16_t>::max());
    in6_addr addr6{};
    if (!port || ::inet_pton(AF_INET6, std::string(host).c_str(), &addr6) != 1) {
      return std::nullopt;
    }
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &addr6, bytes.size());
    return SocketAddr(asio::ip::address_v6(bytes, scope), static_cast<uint16_t>(*port));
  }
  // The first colon is enough: IPv4 text has just one, and "::1:80" gives an empty host and is
  // refused.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  host = text.substr(0, colon);
  port_text = text.substr(colon + 1);
  std::optional<uint32_t> port = read_digits(port_text, std::numeric_limits<uint16_t>::max());
  in_addr addr4{};
  // A name such as "host:80" ends here too; none tells read_target to treat it as a name.
  if (!port || ::inet_pton(AF_INET, std::string(host).c_str(), &addr4) != 1) return std::nullopt;
  asio::ip::address_v4::bytes_type bytes;
  std::memcpy(bytes.data(), &addr4, bytes.size());
  return SocketAddr(asio::ip::address_v4(bytes), static_cast<uint16_t>(*port));
}

// Lookups block in the system resolver, so they run here instead of on the caller's runtime.
// Never destroyed: a lookup still blocked at exit must not hold up the process.
asio::thread_pool& lookup_pool() {
  // Two threads, so at most two lookups run at once and further ones wait their turn.
  static asio::thread_pool* pool = new asio::thread_pool(2);
  return *pool;
}

// The local address must be of the same family as the remote one; port 0 lets the system choose a
// free port.
SocketAddr unspecified_like(const SocketAddr& addr) {
  if (addr.address().is_v6()) return SocketAddr(asio::ip::address_v6::any(), 0);
  return SocketAddr(asio::ip::address_v4::any(), 0);
}

// The socket is held by reference and must outlive the wait.
asio::awaitable<Result<void>> connect_socket(tcp::socket& socket, SocketAddr addr) {
  auto [ec] = co_await socket.async_connect(addr, kAsTuple);
  if (ec) co_return error_from_asio(ec);
  co_return Ok();
}

}  // namespace

// Gives a socket already bound to `local` and ready to connect. The descriptor is made by hand
// because the options must be set before the bind.
Result<tcp::socket> new_socket(const asio::any_io_executor& executor, const SocketAddr& local) {
  const int family = local.address().is_v6() ? AF_INET6 : AF_INET;
  // Closes the descriptor on each early return below.
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error::from_errno(errno);
  const int on = 1;
  // Lets the NAT test bind the local address of an earlier connection for its second one.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), local.data(), static_cast<socklen_t>(local.size())) != 0) {
    return Error::from_errno(errno);
  }
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) return error_from_asio(ec);
  // Only now does the asio socket own the descriptor. Releasing earlier would leak it if assign
  // failed; not releasing would close it twice.
  fd.release();
  return socket;
}

Result<std::vector<SocketAddr>> resolve(std::string_view host, uint16_t port) {
  testing::Resolver resolver;
  {
    // The resolver is copied under the lock and called without it, so a slow lookup does not hold
    // up set_resolver or other lookups.
    std::lock_guard lock(g_resolver_mutex);
    resolver = g_resolver;
  }
  if (resolver) return resolver(host, port);
  return system_resolve(host, port);
}

// Takes a wide integer so that the range is tested before narrowing: 70000 is an error here, where
// a plain cast would give 4464.
Result<uint16_t> checked_port(int64_t port) {
  if (port < 1 || port > std::numeric_limits<uint16_t>::max()) return invalid_input(kInvalidPort);
  return static_cast<uint16_t>(port);
}

namespace {

// A target read for its lookup: a literal socket address, or a host name to look up. The port
// may be 0 here.
struct Target {
  // When this is set, host is empty and no lookup takes place.
  std::optional<SocketAddr> literal;
  std::string host;
  uint16_t port = 0;
};

Result<Target> read_target(std::string_view text) {
  if (std::optional<SocketAddr> literal = parse_literal(text)) {
    return Target{.literal = literal, .host = {}, .port = literal->port()};
  }
  // The last colon splits the text, so "a:b:80" looks up "a:b". A port past 65535 is an error
  // here, but 0 passes and is left to the callers.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid_input("invalid socket address");
  std::optional<uint16_t> port = read_target_port(text.substr(colon + 1));
  if (!port) return invalid_input(kInvalidPort);
  return Target{.literal = std::nullopt, .host = std::string(text.substr(0, colon)), .port = *port};
}

asio::awaitable<Result<std::vector<SocketAddr>>> addresses_of(Target target) {
  // A literal needs no lookup and does not take a pool thread.
  if (target.literal) co_return std::vector<SocketAddr>{*target.literal};
  // Named, not a temporary of the co_await expression: g++ 12 would destroy it twice.
  auto lookup = [host = std::move(target.host), port = target.port] { return resolve(host, port); };
  std::optional<Result<std::vector<SocketAddr>>> found =
      co_await offload(lookup_pool(), std::move(lookup));
  // None only for a wait given up by the caller's limit, which then drops this answer.
  if (!found) co_return error_from_asio(asio::error::operation_aborted);
  co_return std::move(*found);
}

}  // namespace

asio::awaitable<Result<std::vector<SocketAddr>>> lookup_host(std::string target) {
  Result<Target> read = read_target(target);
  if (!read) co_return read.error();
  // Port 0 is refused before the lookup, whereas connect looks the name up first and so reports a
  // lookup error ahead of the bad port.
  if (Result<uint16_t> port = checked_port(read->port); !port) co_return port.error();
  Result<std::vector<SocketAddr>> found = co_await addresses_of(std::move(*read));
  co_return found;
}

// ---- FramedStream ----

FramedStream::FramedStream(BoxedStream stream, SocketAddr addr)
    : stream_(std::move(stream)), addr_(std::move(addr)) {}
FramedStream::FramedStream(FramedStream&&) noexcept = default;
FramedStream& FramedStream::operator=(FramedStream&&) noexcept = default;
FramedStream::~FramedStream() = default;

FramedStream from_stream(BoxedStream stream, SocketAddr addr) {
  return FramedStream(std::move(stream), std::move(addr));
}

// Tries the addresses in order and returns the first that connects. The limit applies to each
// attempt, so three silent addresses with 1000 ms may take about 3 seconds, and the lookup comes
// on top. The errors of single attempts are dropped; when none succeeds the caller gets one error
// naming the target.
asio::awaitable<Result<FramedStream>> FramedStream::connect(std::string target,
                                                            std::optional<SocketAddr> local,
                                                            uint64_t ms) {
  Result<Target> read = read_target(target);
  if (!read) co_return read.error();
  // Kept aside because the target is moved into the lookup on the next line.
  const uint16_t port = read->port;
  Result<std::vector<SocketAddr>> addrs = co_await addresses_of(std::move(*read));
  if (!addrs) co_return addrs.error();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Port 0 is no server's: every address fails without an attempt.
  if (!checked_port(port)) addrs->clear();
  for (const SocketAddr& addr : *addrs) {
    // Each attempt gets a new socket, as one that failed or was given up is not reused. A `local`
    // of the other family makes the attempt fail, and the loop goes on.
    Result<tcp::socket> socket = new_socket(executor, local ? *local : unspecified_like(addr));
    if (!socket) continue;
    Result<void> connected = co_await timeout(ms, connect_socket(*socket, addr));
    if (!connected) continue;
    boost::system::error_code ec;
    // Sends small frames at once instead of holding them back to be merged. An error here does not
    // end the connection: ec is written again by the next call.
    socket->set_option(tcp::no_delay(true), ec);
    const SocketAddr local_addr = socket->local_endpoint(ec);
    if (ec) co_return error_from_asio(ec);
    co_return FramedStream(box_stream(std::move(*socket)), local_addr);
  }
  co_return Error::msg(fmt::format("{}{}", kConnectFailedPrefix, target));
}

// From here on send_raw seals and next opens. A second call replaces the whole cipher state,
// counters included, so the peer must do the same at the same point.
void FramedStream::set_key(std::span<const uint8_t, kKeyBytes> key) {
  encrypt_.emplace(key);
}

asio::awaitable<Result<void>> FramedStream::send_raw(Bytes payload) {
  // The nonce is used up here even if the send then fails.
  if (encrypt_) encrypt_->enc(payload);
  Result<void> sent = co_await send_bytes(payload);
  co_return sent;
}

asio::awaitable<Result<void>> FramedStream::send_bytes(std::span<const uint8_t> bytes) {
  // Zero means no limit, not an immediate timeout.
  if (send_timeout_ == 0) {
    Result<void> sent = co_await write_frame(bytes);
    co_return sent;
  }
  // When the limit passes, unsent bytes stay in write_buf_ and go out ahead of the next frame.
  Result<void> sent = co_await timeout(send_timeout_, write_frame(bytes));
  co_return sent;
}

asio::awaitable<Result<void>> FramedStream::write_frame(std::span<const uint8_t> bytes) {
  // Bytes left by an earlier send that was cut short are written first once they reach the
  // capacity, so failed sends cannot pile up frames without end.
  if (write_buf_.size() >= kBufferCapacity) {
    Result<void> flushed = co_await write_buffered();
    if (!flushed) co_return flushed;
  }
  Result<void> encoded = codec_.encode(bytes, write_buf_);
  if (!encoded) co_return encoded;
  Result<void> flushed = co_await write_buffered();
  co_return flushed;
}

// A write may take only part of the buffer, so it loops and consumes just what was taken; an error
// keeps the rest in place and in order.
asio::awaitable<Result<void>> FramedStream::write_buffered() {
  while (!write_buf_.empty()) {
    Result<size_t> n = co_await stream_->write_some(write_buf_.bytes());
    if (!n) co_return n.error();
    // A stream that takes nothing would otherwise keep this loop running forever.
    if (*n == 0) co_return Error::io(ErrorKind::WriteZero, std::string(kWriteZero));
    write_buf_.consume(*n);
  }
  // The stream below may hold bytes of its own, so an empty write_buf_ does not yet mean they were
  // sent.
  Result<void> flushed = co_await stream_->flush();
  co_return flushed;
}

// Decodes what is buffered before it reads more: when one read brings two frames, the second is
// returned by the next call without touching the stream. All progress is kept in members, so a
// wait that is given up loses no bytes.
asio::awaitable<std::optional<Result<Bytes>>> FramedStream::next() {
  using Next = std::optional<Result<Bytes>>;
  // An error is followed by one end, so a loop that reads until none stops; the call after that
  // goes on with the stream.
  if (errored_) {
    errored_ = false;
    co_return Next();
  }
  for (;;) {
    if (readable_) {
      Result<std::optional<bytes_codec::BytesCodec::Frame>> decoded = codec_.decode(read_buf_);
      if (!decoded) {
        errored_ = true;
        readable_ = false;
        co_return Next(decoded.error());
      }
      if (*decoded) {
        Bytes payload((*decoded)->begin(), (*decoded)->end());
        if (encrypt_) {
          Result<void> opened = encrypt_->dec(payload);
          // readable_ stays set, unlike after a codec error: the frame's bounds were sound, so
          // frames behind it can still be decoded.
          if (!opened) {
            errored_ = true;
            co_return Next(opened.error());
          }
        }
        co_return Next(std::move(payload));
      }
      // No whole frame is buffered, and decoding again is pointless until new bytes arrive.
      readable_ = false;
    }
    if (eof_) {
      // A header the codec has already taken leaves nothing behind: the peer stopped cleanly
      // before that frame's payload. Anything still buffered is a cut frame.
      if (read_buf_.empty()) co_return Next();
      // The codec may be holding the header of the cut frame, so it is reset along with the
      // buffer. eof_ stays set, and later calls give an end.
      read_buf_.clear();
      codec_ = bytes_codec::BytesCodec();
      errored_ = true;
      co_return Next(Error::io(ErrorKind::Other, std::string(kBytesRemaining)));
    }
    // At least one byte of room is asked for, since a read into an empty span would give 0 and
    // look like the end of the stream.
    std::span<uint8_t> spare = read_buf_.prepare(1);
    Result<size_t> n = co_await stream_->read_some(spare);
    if (!n) {
      // A wait given up by a passed time limit is not the stream's fault: the next call goes
      // on with what had arrived.
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() == asio::cancellation_type::none) errored_ = true;
      co_return Next(n.error());
    }
    // Reading happens only when no whole frame is buffered, so nothing complete is lost by going
    // straight to the end handling.
    if (*n == 0) {
      eof_ = true;
    } else {
      read_buf_.commit(*n);
      readable_ = true;
    }
  }
}

namespace testing {
// Replaces the lookup for the whole process; an empty resolver brings the system's back. A lookup
// already under way keeps the copy it took.
void set_resolver(Resolver resolver) {
  std::lock_guard lock(g_resolver_mutex);
  g_resolver = std::move(resolver);
}
}  // namespace testing

}  // namespace zul_common::tcp
