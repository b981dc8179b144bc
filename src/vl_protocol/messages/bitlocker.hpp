// Control messages and records of BitLocker key escrow: the agent's report of
// its encrypted volumes and the console's look-up of escrowed keys. On this
// platform no volume is ever collected. Plain values; any thread.
#pragma once

#include <string>
#include <vector>

#include "vl_protocol/fields.hpp"
#include "vl_protocol/json.hpp"
#include "vl_protocol/result.hpp"
#include "vl_protocol/time.hpp"

namespace vl_protocol::messages {

// A recovery password is the user's own data and travels as plain text.
struct RecoveryKey {
  std::string id;
  std::string password;

  void serialize(std::string& out) const;
  static Result<RecoveryKey> deserialize(const json::Value& v);
  bool operator==(const RecoveryKey&) const = default;
};

// Every field may be absent on read: {} and [] are the empty volume.
struct BitLockerVolume {
  std::string mount;
  std::string volume_status;
  std::string protection_status;
  std::vector<RecoveryKey> keys;

  void serialize(std::string& out) const;
  static Result<BitLockerVolume> deserialize(const json::Value& v);
  bool operator==(const BitLockerVolume&) const = default;
};

// A whole collection as one compact JSON array, the text "volumes" holds; the
// same list always gives the same text, so it tells whether a collection changed.
std::string volumes_to_json(const std::vector<BitLockerVolume>& volumes);

struct EscrowedKey {
  std::string volume;
  RecoveryKey key;
  time::Timestamp collected_at;

  void serialize(std::string& out) const;
  static Result<EscrowedKey> deserialize(const json::Value& v);
  bool operator==(const EscrowedKey&) const = default;
};

// Agent to hub.
struct BitLockerReport {
  std::vector<BitLockerVolume> volumes;
  bool operator==(const BitLockerReport&) const = default;
};

// Console traffic.
struct GetBitLockerKeys {
  std::string machine_id;
  bool operator==(const GetBitLockerKeys&) const = default;
};

// Console traffic.
struct BitLockerKeys {
  std::string machine_id;
  std::vector<EscrowedKey> keys;
  bool operator==(const BitLockerKeys&) const = default;
};

}  // namespace vl_protocol::messages

namespace vl_protocol::fields {
template <>
struct Record<messages::RecoveryKey> {
  using R = messages::RecoveryKey;
  static constexpr std::string_view name = "RecoveryKey";
  static constexpr auto fields = std::make_tuple(req("id", &R::id), req("password", &R::password));
};

template <>
struct Record<messages::BitLockerVolume> {
  using R = messages::BitLockerVolume;
  static constexpr std::string_view name = "BitLockerVolume";
  static constexpr auto fields =
      std::make_tuple(def("mount", &R::mount), def("volumeStatus", &R::volume_status),
                      def("protectionStatus", &R::protection_status), def("keys", &R::keys));
};

template <>
struct Record<messages::EscrowedKey> {
  using R = messages::EscrowedKey;
  static constexpr std::string_view name = "EscrowedKey";
  static constexpr auto fields =
      std::make_tuple(req("volume", &R::volume), req("key", &R::key), req("collectedAt", &R::collected_at));
};

template <>
struct Record<messages::BitLockerReport> {
  static constexpr std::string_view name = "BitLockerReport";
  static constexpr auto fields = std::make_tuple(req("volumes", &messages::BitLockerReport::volumes));
};

template <>
struct Record<messages::GetBitLockerKeys> {
  static constexpr std::string_view name = "GetBitLockerKeys";
  static constexpr auto fields = std::make_tuple(req("machineId", &messages::GetBitLockerKeys::machine_id));
};

template <>
struct Record<messages::BitLockerKeys> {
  using M = messages::BitLockerKeys;
  static constexpr std::string_view name = "BitLockerKeys";
  static constexpr auto fields = std::make_tuple(req("machineId", &M::machine_id), req("keys", &M::keys));
};
}  // namespace vl_protocol::fields
