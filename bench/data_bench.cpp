// Reading and writing a configuration-sync reply as the service sends it: both records, 100
// options and a trusted-device list of 50 devices in its sealed "00" form, beside a
// general-purpose JSON library parsing and printing the same text. Goal: no slower than the
// library.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/interleaved.h"
#include "bench/json_baseline.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/json/codec.h"
#include "src/ipc/data.h"

namespace {

using libkorvel::ipc::Data;
using zul_common::config::Config;
using zul_common::config::Config2;
using zul_common::config::TrustedDevice;

// "00" followed by Base64 of nonce and secretbox of the devices' JSON, the stored form.
std::string sealed_device_list() {
  // sodium_init() gives 1 when the library is already set up, so only a negative result counts as
  // failure; the caller then stores an empty device list.
  if (sodium_init() < 0) return {};
  std::vector<TrustedDevice> devices;
  for (int i = 0; i < 50; ++i) {
    TrustedDevice d;
    // Each device gets 32 bytes of its own: device 0 starts 0, 7, 14 and device 1 starts 1, 8, 15.
    // The cast wraps large sums, as in 31 * 7 + 49 = 266, which becomes 10.
    for (int b = 0; b < 32; ++b) d.hwid.push_back(static_cast<uint8_t>(b * 7 + i));
    // One day in milliseconds apart. The LL matters: 49 * 86400000 is 4233600000, more than a
    // 32-bit int holds.
    d.time = 1714550000000 + i * 86400000LL;
    d.id = std::to_string(100000000 + i * 7919);
    d.name = "DESKTOP-" + std::to_string(4000 + i) + " (office)";
    d.platform = i % 2 ? "Windows" : "Mac OS";
    devices.push_back(std::move(d));
  }
  const std::string plain = zul_common::json::encode(devices);
  // Fixed key and nonce, so the sealed text, and with it the size of the reply, is the same in
  // every run.
  std::array<unsigned char, crypto_secretbox_KEYBYTES> key{};
  std::array<unsigned char, crypto_secretbox_NONCEBYTES> nonce{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  // The nonce goes in front in the clear, since opening the box needs it; crypto_secretbox_easy
  // then writes the MAC and the ciphertext behind it, which is why the plain size grows by both
  // constants.
  std::vector<unsigned char> sealed(nonce.size() + crypto_secretbox_MACBYTES + plain.size());
  std::copy(nonce.begin(), nonce.end(), sealed.begin());
  crypto_secretbox_easy(sealed.data() + nonce.size(),
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        nonce.data(), key.data());
  // The length macro counts a closing NUL, which sodium_bin2base64 also writes, so the string is
  // one character too long until the resize below.
  std::string b64(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), sealed.data(), sealed.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);  // the terminating NUL
  return "00" + b64;
}

Data make_reply() {
  libkorvel::ipc::data::ConfigPair p;
  Config& c = p.first;
  c.id = "123456789";
  c.enc_id = "00" + std::string(60, 'Q');
  c.password = "01" + std::string(120, 'w');
  c.salt = "a1b2c3d4e5f6";
  for (int i = 0; i < 64; ++i) c.key_pair.first.push_back(static_cast<uint8_t>(i * 13));
  for (int i = 0; i < 32; ++i) c.key_pair.second.push_back(static_cast<uint8_t>(i * 29));
  c.key_confirmed = true;
  c.keys_confirmed = {{"rendezvous.example.com", true}, {"10.0.0.1:21116", false}};
  Config2& c2 = p.second;
  c2.rendezvous_server = "rendezvous.example.com:21116";
  c2.nat_type = 1;
  c2.serial = 42;
  c2.unlock_pin = "4711";
  c2.trusted_devices = sealed_device_list();
  c2.socks = zul_common::config::Socks5Server{"socks5://127.0.0.1:1080", "user", "secret"};
  // Multiples of 3 get a URL, 34 of the 100, and the other 66 the one-letter value, so the text
  // mixes long and short strings.
  for (int i = 0; i < 100; ++i)
    c2.options["option-key-" + std::to_string(i)] =
        i % 3 ? "Y" : "https://api.example.com/path?q=" + std::to_string(i);
  return libkorvel::ipc::data::SyncConfig{zul_common::Box<libkorvel::ipc::data::ConfigPair>(p)};
}

// Built on the first call and shared from then on, so both benchmarks work on the same value.
const Data& reply() {
  static const Data d = make_reply();
  return d;
}

// The first call pays for building and encoding the reply. Both benchmarks reach it before
// compare_in starts, so that cost stays out of the timed batches.
const std::string& text() {
  static const std::string t = libkorvel::ipc::encode_data(reply());
  return t;
}

const bench::Plan kPlan = bench::single_thread_plan();

std::string what(const char* step) {
  return fmt::format("{} of a {}-byte configuration-sync reply", step, text().size());
}

void BM_DecodeData(benchmark::State& state) {
  // An untimed check that decoding gives back an equal value, so that a fast but wrong decoder
  // yields no figures.
  auto check = libkorvel::ipc::decode_data(text());
  if (!check || !(*check == reply())) {
    state.SkipWithError("round trip failed");
    return;
  }
  bench::Side ours{"ours", bench::each([] {
                     auto d = libkorvel::ipc::decode_data(text());
                     benchmark::DoNotOptimize(d);
                     // A false result ends the batch, and compare() then reports an error instead
                     // of a ratio.
                     return d.ok();
                   })};
  bench::compare_in(state, what("decode"), "1 or less", std::move(ours),
                    bench::nlohmann_parse(text()), kPlan);
}

void BM_EncodeData(benchmark::State& state) {
  bench::Side ours{"ours", bench::each([] {
                     std::string out = libkorvel::ipc::encode_data(reply());
                     benchmark::DoNotOptimize(out);
                     // The encoder returns only a string, so an empty one is taken as the sign of
                     // failure.
                     return !out.empty();
                   })};
  bench::compare_in(state, what("encode"), "1 or less", std::move(ours),
                    bench::nlohmann_dump(text()), kPlan);
}

// Registered in this order, decode before encode, which is also the order of their comparison
// lines at the end.
BENCHMARK(BM_DecodeData)->Apply(bench::once);
BENCHMARK(BM_EncodeData)->Apply(bench::once);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_benchmarks(argc, argv);
}
