// The hardware-codec capability record that the product's other processes hand to this one,
// and the check process that may produce it.
//
// HwCodecConfig lists the machine's hardware video encoders and decoders. A process sends it
// as JSON text (HwCodecConfig::set); it is stored in the "_hwcodec" configuration file and
// kept in memory, and HwCodecConfig::get_set_value gives it back to any process that asks.
// This process never reads the file back: after a restart nothing is set until a process
// sends the record again. The service never interprets the record's numbers or lists.
//
// start_check_process starts, at most once per process, this executable with the single
// argument "--check-hwcodec-config" under a watcher thread that gives it about 30 seconds,
// kills it if it still runs, reaps it and logs how it ended. The watcher reaps only its own
// child by its pid: nothing else in the process may reap children (no SIGCHLD ignore, no
// waitpid(-1)), and it signals the child only through a pidfd, so a pid that was reaped and
// reused is never hit.
//
// Request handlers use them so:
//   HwCodecConfig with a text     HwCodecConfig::set(text); no reply
//   HwCodecConfig without text    reply with get_set_value() as to_json(record), or nothing
//   CheckHwcodec                  start_check_process(); no reply
// set writes a file (with fsync) and so blocks its caller: run it off the IPC runtime's
// thread. Every function here is safe for concurrent use from any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "libs/zul_common/src/json/codec.h"
#include "libs/zul_common/src/reflect.h"
#include "libs/zul_common/src/result.h"

namespace ferrow::common::hwcodec {

inline constexpr std::string_view kLogTarget = "ferrow::common::hwcodec";

// The argument that starts this executable as the codec check.
inline constexpr std::string_view kCheckHwcodecConfigArg = "--check-hwcodec-config";
// The configuration file of the record: APP_NAME + "_hwcodec" + ".toml".
inline constexpr std::string_view kHwcodecSuffix = "_hwcodec";

// The video format a codec handles; written and read by the names in hwcodec.cpp.
enum class CodecFormat : uint8_t { H264, H265, VP8, VP9, AV1 };

// The kind of hardware device a codec runs on; written and read as "AV_HWDEVICE_TYPE_NONE",
// "AV_HWDEVICE_TYPE_VDPAU", ... in this order.
enum class HwDeviceType : uint8_t {
  None,
  Vdpau,
  Cuda,
  Vaapi,
  Dxva2,
  Qsv,
  VideoToolbox,
  D3d11va,
  Drm,
  OpenCl,
  MediaCodec,
  Vulkan,
};

// One codec entry. In JSON an object of "name", "format", "priority" and "hwdevice" (every
// key required, others skipped, none twice) or an array of exactly those four values.
struct CodecInfo {
  std::string name;
  // Held in memory only: never written to JSON and absent after reading.
  std::optional<std::string> second_name;
  CodecFormat format = CodecFormat::H264;
  int32_t priority = 0;
  HwDeviceType hwdevice = HwDeviceType::None;

  bool operator==(const CodecInfo&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(zul_common::field("name", &CodecInfo::name),
                           zul_common::field("format", &CodecInfo::format),
                           zul_common::field("priority", &CodecInfo::priority),
                           zul_common::field("hwdevice", &CodecInfo::hwdevice));
  }
};

// The codec record. In JSON an object of "signature", "ram_encode" and "ram_decode" (keys in
// any order, a missing one takes its default, others skipped, none twice) or an array of at
// most those three values in that order. The default record is signature 0 with both lists
// empty.
struct HwCodecConfig {
  uint64_t signature = 0;
  std::vector<CodecInfo> ram_encode;
  std::vector<CodecInfo> ram_decode;

  bool operator==(const HwCodecConfig&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(zul_common::field("signature", &HwCodecConfig::signature),
                           zul_common::field("ram_encode", &HwCodecConfig::ram_encode),
                           zul_common::field("ram_decode", &HwCodecConfig::ram_decode));
  }

  // Reads `text` as a record, the default record when it is none (no error is logged); logs
  // "set hwcodec config" (and the record at debug level), stores it in the "_hwcodec" file (a
  // failure is logged by the file writer and goes no further), then makes it the record held
  // in memory and marks the record as set. Blocks for the file write.
  static void set(std::string_view text);
  // A copy of the record held in memory once set has stored one in this process, else none.
  static std::optional<HwCodecConfig> get_set_value();
  // Whether set has stored a record in this process.
  static bool already_set();
};

// The record read from JSON text (blanks allowed around tokens, nothing else after the
// value); an error on any fault anywhere, never a partial record.
zul_common::Result<HwCodecConfig> from_json(std::string_view text);
// The compact JSON text of the record, for replies: {"signature":0,"ram_encode":[],...}.
std::string to_json(const HwCodecConfig& record);
// The same text indented over lines, for the "_hwcodec" file.
std::string to_json_pretty(const HwCodecConfig& record);
// The record for log lines: HwCodecConfig { signature: 0, ram_encode: [CodecInfo { ... }] }.
std::string debug_form(const HwCodecConfig& record);

// Unless the option "enable-hwcodec" is exactly "N" or a record has been set, starts the
// check process and its detached watcher thread, the first time only, and returns at once.
// A watcher that cannot be created is logged as an error and leaves the first time unused,
// so a later call tries again. Logs nothing otherwise.
void start_check_process();

namespace testing {

// What the watcher runs and how long it gives it.
struct CheckSettings {
  // The program started (also its argv[0]); empty: this executable.
  std::filesystem::path executable;
  int polls = 30;
  std::chrono::milliseconds interval{1000};  // before each poll
  std::chrono::milliseconds pause{30};       // after the polls, before the last look
};

// Replaces the settings of later starts; nullopt, or process_state::reset_all(), puts the
// real ones back. The watcher holds a process_state::DetachedWork, so reset_all() also waits
// for a running watcher to end.
void set_check_settings(std::optional<CheckSettings> settings);

// How a finished watcher went.
struct WatchReport {
  pid_t pid = -1;          // the child's; -1 when none was started
  int polls = 0;           // polls made
  bool kill_sent = false;  // SIGKILL reached the child
};

// The report of the last watcher that ended; none before that.
std::optional<WatchReport> last_watch();

// Whether the check has been started in this process (the first time has been used).
bool check_started();

}  // namespace testing

}  // namespace ferrow::common::hwcodec

namespace zul_common::json {

template <>
struct UnitEnum<ferrow::common::hwcodec::CodecFormat> {
  static constexpr std::array<std::string_view, 5> names{"H264", "H265", "VP8", "VP9", "AV1"};
};
template <>
inline constexpr bool single_key_form<ferrow::common::hwcodec::CodecFormat> = true;

template <>
struct UnitEnum<ferrow::common::hwcodec::HwDeviceType> {
  static constexpr std::array<std::string_view, 12> names{
      "AV_HWDEVICE_TYPE_NONE",         "AV_HWDEVICE_TYPE_VDPAU",      "AV_HWDEVICE_TYPE_CUDA",
      "AV_HWDEVICE_TYPE_VAAPI",        "AV_HWDEVICE_TYPE_DXVA2",      "AV_HWDEVICE_TYPE_QSV",
      "AV_HWDEVICE_TYPE_VIDEOTOOLBOX", "AV_HWDEVICE_TYPE_D3D11VA",    "AV_HWDEVICE_TYPE_DRM",
      "AV_HWDEVICE_TYPE_OPENCL",       "AV_HWDEVICE_TYPE_MEDIACODEC", "AV_HWDEVICE_TYPE_VULKAN"};
};
template <>
inline constexpr bool single_key_form<ferrow::common::hwcodec::HwDeviceType> = true;

// Missing keys take their defaults and a short array leaves the trailing fields at theirs.
template <>
struct Codec<ferrow::common::hwcodec::HwCodecConfig> {
  using Record = ferrow::common::hwcodec::HwCodecConfig;
  static void write(Writer& w, const Record& v) { write_record(w, v); }
  static bool read(Value v, Mode mode, Record& out) {
    if (v.is_array()) return read_field_array(v, mode, out, ArrayLength::AtMost);
    return read_fields(v, mode, out, MissingFields::KeepDefault);
  }
};

}  // namespace zul_common::json
