// The SOCKS5 handshake's reading of the proxy's replies, run over an in-memory stream that
// hands out the fuzzer's bytes a few at a time: the outcome and the number of bytes taken from
// the stream must be those of a reference reading of the replies, so that after a success the
// tunnel's first byte is the first one not read; what was sent must be the requests for the
// methods the proxy chose.
//
// Input: a flags byte (credentials, target kind, read size), then the bytes the proxy sends.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz/fuzz_check.h"
#include "libs/zul_common/src/socks5.h"

namespace {

namespace asio = boost::asio;
using zul_common::Result;
using zul_common::proxy::Credentials;
using zul_common::proxy::TargetAddr;
using Bytes = std::vector<uint8_t>;

// Stands in for the proxy's side of the connection. The read position doubles as the count of
// bytes taken, and the input is only viewed, so the fuzzer's buffer must outlive the stream.
class MemoryStream final : public zul_common::DuplexStream {
 public:
  MemoryStream(std::span<const uint8_t> input, size_t piece) : input_(input), piece_(piece) {}

  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> into) override {
    // An empty buffer would yield a read of 0 bytes, which could not be told from the end of the
    // input.
    FUZZ_CHECK(!into.empty());
    // The smallest of three limits: with room for 4, pieces of 3 and 1 byte left, 1 byte is given.
    // Once the input is used up this is 0, the end of the stream, so the piece size itself must
    // not be 0.
    const size_t n = std::min({into.size(), piece_, input_.size() - read_});
    std::copy_n(input_.begin() + read_, n, into.begin());
    read_ += n;
    co_return n;
  }
  asio::awaitable<Result<size_t>> write_some(std::span<const uint8_t> from) override {
    written_.insert(written_.end(), from.begin(), from.end());
    co_return from.size();
  }
  asio::awaitable<Result<void>> flush() override { co_return zul_common::Ok(); }
  asio::awaitable<Result<void>> shutdown() override { co_return zul_common::Ok(); }

  size_t read() const { return read_; }
  const Bytes& written() const { return written_; }

 private:
  std::span<const uint8_t> input_;
  size_t piece_;
  size_t read_ = 0;
  Bytes written_;
};

// The byte count and the sent bytes are filled in for failures too, since they are compared
// whatever the outcome.
struct Expected {
  std::optional<std::string> error;  // none: the tunnel is open
  size_t consumed = 0;
  Bytes written;
};

void append(Bytes& out, std::initializer_list<uint8_t> bytes) {
  out.insert(out.end(), bytes);
}
void append(Bytes& out, std::string_view s) {
  out.insert(out.end(), s.begin(), s.end());
}

// The replies as RFC 1928 and RFC 1929 lay them out, read from `in`.
Expected reference(std::span<const uint8_t> in, const std::optional<Credentials>& creds,
                   const Bytes& connect_request) {
  Expected e;
  // A short read uses up what is left: with 1 byte remaining and 2 wanted, that byte counts as
  // consumed and the result is "early eof". The subtraction cannot wrap, because the count never
  // passes the input's size.
  auto take = [&](size_t n) -> std::optional<std::span<const uint8_t>> {
    if (in.size() - e.consumed < n) {
      e.consumed = in.size();
      e.error = "early eof";
      return std::nullopt;
    }
    auto piece = in.subspan(e.consumed, n);
    e.consumed += n;
    return piece;
  };
  auto fail = [&](std::string text) {
    e.error = std::move(text);
    return e;
  };
  // The greeting is the version, the number of methods, then the methods: 0 (none) and 2
  // (password) with credentials, 0 alone without.
  if (creds) {
    append(e.written, {5, 2, 0, 2});
  } else {
    append(e.written, {5, 1, 0});
  }
  auto choice = take(2);
  if (!choice) return e;
  if ((*choice)[0] != 5) return fail("Invalid response version");
  const uint8_t method = (*choice)[1];
  // Method 2 counts only if it was offered, which is also what makes reading the credentials below
  // valid.
  if (!(method == 0 || (method == 2 && creds))) return fail("No acceptable auth methods");
  if (method == 2) {
    append(e.written, {1, static_cast<uint8_t>(creds->username.size())});
    append(e.written, creds->username);
    append(e.written, {static_cast<uint8_t>(creds->password.size())});
    append(e.written, creds->password);
    auto status = take(2);
    if (!status) return e;
    if ((*status)[0] != 1) return fail("Invalid auth version");
    if ((*status)[1] != 0) return fail("Password authentication failure");
  }
  // Sent only once the method is settled, so every earlier return leaves the request out of the
  // expected bytes.
  e.written.insert(e.written.end(), connect_request.begin(), connect_request.end());
  auto head = take(4);
  if (!head) return e;
  // The order of these checks decides which error is expected when several bytes are wrong at
  // once.
  if ((*head)[0] != 5) return fail("Invalid response version");
  if ((*head)[1] != 0) return fail(std::string(zul_common::socks5::reply_text((*head)[1])));
  if ((*head)[2] != 0) return fail("Invalid reserved byte");
  size_t address = 0;
  switch ((*head)[3]) {
    case 1:
      address = 4;
      break;
    case 4:
      address = 16;
      break;
    case 3: {
      auto length = take(1);
      if (!length) return e;
      address = (*length)[0];
      break;
    }
    default:
      return fail("Unknown address type");
  }
  // The address and its two port bytes. A name of length 11 takes 13 bytes, and an empty name just
  // the port.
  if (!take(address + 2)) return e;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t flags = input.byte();
  const std::span<const uint8_t> replies = input.rest();

  std::optional<Credentials> creds;
  if (flags & 1) creds = Credentials{"user", "secret"};
  TargetAddr target;
  Bytes request = {5, 1, 0};
  // Bits 1-2 choose the target, with 2 and 3 both giving the domain name. Each port goes out high
  // byte first: 8080 is 0x1F 0x90.
  switch ((flags >> 1) & 3) {
    case 0:
      target.value = asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.1"), 8080);
      append(request, {1, 192, 0, 2, 1, 0x1F, 0x90});
      break;
    case 1:
      target.value = asio::ip::tcp::endpoint(asio::ip::make_address("2001:db8::1"), 443);
      append(request, {4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB});
      break;
    default:
      target.value = TargetAddr::Domain{"example.com", 21116};
      append(request, {3, 11});
      append(request, "example.com");
      append(request, {0x52, 0x7C});
      break;
  }
  // The upper five bits give pieces of 1 to 7 bytes, never 0: 31 % 7 + 1 is 4.
  const size_t piece = (flags >> 3) % 7 + 1;

  MemoryStream stream(replies, piece);
  std::optional<Result<void>> outcome;
  asio::io_context io;
  asio::co_spawn(io, zul_common::socks5::connect(stream, target, creds),
                 [&](std::exception_ptr failure, Result<void> r) {
                   FUZZ_CHECK(!failure);
                   outcome = std::move(r);
                 });
  io.run();
  // Still empty if the handshake was left waiting when the context ran out of work.
  FUZZ_CHECK(outcome.has_value());

  const Expected want = reference(replies, creds, request);
  if (want.error) {
    FUZZ_CHECK(!outcome->ok());
    FUZZ_CHECK(outcome->error().message() == *want.error);
  } else {
    FUZZ_CHECK(outcome->ok());
  }
  // One byte too many here would be a byte lost from the tunnel.
  FUZZ_CHECK(stream.read() == want.consumed);
  FUZZ_CHECK(stream.written() == want.written);
  return 0;
}
