/*
 * Gives the three key-escrow records their JSON methods by handing each to the shared field
 * codecs, which follow the Record tables in the header; a key is added or renamed there, not here.
 */
#include "vl_protocol/messages/bitlocker.hpp"

namespace vl_protocol::messages {

void RecoveryKey::serialize(std::string& out) const {
  fields::write_object(out, *this);
}
Result<RecoveryKey> RecoveryKey::deserialize(const json::Value& v) {
  return fields::read_record<RecoveryKey>(v);
}

void BitLockerVolume::serialize(std::string& out) const {
  fields::write_object(out, *this);
}
Result<BitLockerVolume> BitLockerVolume::deserialize(const json::Value& v) {
  return fields::read_record<BitLockerVolume>(v);
}

std::string volumes_to_json(const std::vector<BitLockerVolume>& volumes) {
  std::string out;
  // Uses the list codec directly, since a bare array has no Record table; an empty list gives [].
  fields::codec_for<std::vector<BitLockerVolume>>::write(out, volumes);
  return out;
}

void EscrowedKey::serialize(std::string& out) const {
  fields::write_object(out, *this);
}
Result<EscrowedKey> EscrowedKey::deserialize(const json::Value& v) {
  return fields::read_record<EscrowedKey>(v);
}

}  // namespace vl_protocol::messages
