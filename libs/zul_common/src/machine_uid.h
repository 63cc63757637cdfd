// The identity of this machine: the machine id that keys every stored secret, and the
// operating-system facts that a new device id is made from.
//
// Each fact comes from a provider of MachineIdentity. The system's providers read the
// operating system; tests install their own once, through testing::install_machine_identity,
// before anything asks for them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/zul_common/src/result.h"

namespace zul_common {

using HardwareAddress = std::array<uint8_t, 6>;

struct MachineIdentity {
  // The machine's own id text, the same on every run; an error when it cannot be read.
  std::function<Result<std::string>()> machine_id;
  // The host name as the system reports it.
  std::function<Result<std::string>()> host_name;
  // One hardware network address, the same one on every call; nullopt when there is none.
  std::function<std::optional<HardwareAddress>()> hardware_address;
  // The raw name of the user the process runs as; nullopt when it cannot be read.
  std::function<std::optional<std::string>()> user_name;
};

// The providers that read this machine: /etc/machine-id (else /var/lib/dbus/machine-id),
// trimmed, where an empty or "uninitialized" id counts as unreadable; gethostname; the
// first non-loopback, non-zero 6-byte link-layer address by interface name; the user
// database entry of the effective user id.
MachineIdentity system_machine_identity();

// The providers in use. Safe for concurrent use.
std::shared_ptr<const MachineIdentity> machine_identity();

// The bytes that stored secrets are keyed with: the machine id text, or the public key of
// the device key pair (Config::get_key_pair, which may make one) when the machine id cannot
// be read.
//
// The first call reads the machine id with bounded retries (8 tries, 16 when running as
// "root", each failure logged and followed by a 50 ms pause); concurrent first callers wait
// for it. Once read, the id is kept for the life of the process; until then every call tries
// once more, and the first 30 such failures are logged. Never fails; any thread may call it,
// with or without a configuration lock held: it takes none but the key-pair cache's.
std::vector<uint8_t> get_uuid();

namespace testing {
// Replaces the providers; process_state::reset_all() puts the system's back.
void install_machine_identity(MachineIdentity identity);
}  // namespace testing

}  // namespace zul_common
