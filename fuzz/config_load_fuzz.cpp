// A full first load of the configuration from its three files, as the service does at start:
// the records it ends with are the records it loads again after a restart (less a permanent-
// password storage that its store cleared), the restart rewrites no file, and a file that could
// not be read and was replaced is kept, byte for byte, beside it.
//
// Input: a flags byte (bits 0-2: which of the three files exist), then the texts of the files
// "", "2" and "_local", separated by NUL bytes (which no TOML file holds).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/file_io.h"
#include "libs/zul_common/src/config/local_config.h"
#include "libs/zul_common/src/config/toml_reader.h"
#include "libs/zul_common/src/machine_uid.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/text.h"

namespace {

namespace config = zul_common::config;
namespace fs = std::filesystem;

constexpr std::string_view kSuffixes[] = {"", "2", "_local"};
fs::path g_home;

// As if the process started: every process-wide value made anew, on a fixed stand-in machine.
void start_process() {
  zul_common::process_state::reset_all();
  zul_common::testing::install_machine_identity(zul_common::MachineIdentity{
      [] {
        return zul_common::Result<std::string>(std::string("0123456789abcdef0123456789abcdef"));
      },
      [] { return zul_common::Result<std::string>(std::string("fuzz host")); },
      [] {
        return std::optional<zul_common::HardwareAddress>({0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
      },
      [] { return std::optional<std::string>("fuzzer"); },
  });
}

struct Records {
  config::Config config;
  config::Config2 config2;
  config::LocalConfig local;
  bool operator==(const Records&) const = default;
};

// The records as loaded, less enc_id: it is only the sealed form of the id, which is compared in
// plain, and the record a first load seals the id for keeps the form it read until the next
// start.
Records first_load() {
  Records r{config::Config::get(), config::Config2::get(), config::LOCAL_CONFIG().get()};
  r.config.enc_id.clear();
  for (std::string_view suffix : kSuffixes) config::wait_stored(suffix);
  return r;
}

std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The directory's files by name, with their bytes.
std::vector<std::pair<std::string, std::string>> listing(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.emplace_back(e.path().filename(), *read_file(e.path()));
  std::sort(out.begin(), out.end());
  return out;
}

// Whether the loader can read `text` as a record file at all (UTF-8, one mark skipped, TOML).
bool readable(std::string_view text) {
  if (!zul_common::text::is_valid_utf8(text)) return false;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return config::parse_toml(text).ok();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_home = fs::temp_directory_path() / ("config_load_fuzz." + std::to_string(::getpid()));
  fs::create_directories(g_home);
  ::setenv("HOME", g_home.c_str(), 1);
  std::atexit([] {
    zul_common::process_state::reset_all();
    fs::remove_all(g_home);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t present = input.byte();
  std::vector<std::string> texts(3);
  {
    const std::string_view rest = fuzz::text_of(input.rest());
    size_t from = 0;
    for (size_t i = 0; i < 3; ++i) {
      const size_t nul = i < 2 ? rest.find('\0', from) : rest.npos;
      texts[i] = std::string(rest.substr(from, nul == rest.npos ? rest.npos : nul - from));
      from = nul == rest.npos ? rest.size() : nul + 1;
    }
  }

  start_process();
  const fs::path dir = config::Config::file_("").parent_path();
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (size_t i = 0; i < 3; ++i) {
    if (present & (1 << i))
      std::ofstream(config::Config::file_(kSuffixes[i]), std::ios::binary) << texts[i];
  }

  const Records first = first_load();
  const auto after_first = listing(dir);
  for (size_t i = 0; i < 3; ++i) {
    if (!(present & (1 << i))) continue;
    const fs::path file = config::Config::file_(kSuffixes[i]);
    if (read_file(file) == texts[i] || readable(texts[i])) continue;
    // Replaced although it could not be read: its bytes are kept beside it.
    bool kept = false;
    for (const auto& [name, bytes] : after_first) {
      kept |= name.starts_with(file.filename().native() + ".unreadable-") && bytes == texts[i];
    }
    FUZZ_CHECK(kept);
  }

  // A store writes an invalid permanent-password storage as empty, with its salt, while the
  // record in memory keeps both: a first load that stored its record is read back so.
  const Records expected = [&] {
    Records r = first;
    const bool stored_main = !(present & 1) || read_file(config::Config::file_("")) != texts[0];
    if (config::Config checked = first.config;
        stored_main && !config::Config::validate_or_decrypt_permanent_password_storage(checked)) {
      r.config.password.clear();
      r.config.salt.clear();
    }
    return r;
  }();

  start_process();
  const Records second = first_load();
  auto shown = [](const auto& record) {
    auto text = config::render_toml(record);
    return text ? *text : std::string("?");
  };
  if (!(second == expected)) {
    for (const Records* r : {&expected, &second}) {
      std::fprintf(stderr, "id %s\n%s\n%s\n%s\n", r->config.id.c_str(), shown(r->config).c_str(),
                   shown(r->config2).c_str(), shown(r->local).c_str());
    }
  }
  FUZZ_CHECK(second == expected);
  FUZZ_CHECK(listing(dir) == after_first);
  return 0;
}
