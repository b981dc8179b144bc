// The one error type of every update operation, with its fixed display texts.
// A plain value; any thread.
#pragma once

#include <string>

namespace vl_updater {

struct UpdateError {
  enum class Kind {
    UnknownKey,    // detail: the key id
    BadSignature,  //
    Malformed,     //
    Mismatch,      //
    HashMismatch,  //
    Network,       // detail: the HTTP client's description
    Io,            // detail: the file failure's description
  };

  Kind kind = Kind::Io;
  std::string detail;

  static UpdateError unknown_key(std::string key_id) { return {Kind::UnknownKey, std::move(key_id)}; }
  static UpdateError bad_signature() { return {Kind::BadSignature, {}}; }
  static UpdateError malformed() { return {Kind::Malformed, {}}; }
  static UpdateError mismatch() { return {Kind::Mismatch, {}}; }
  static UpdateError hash_mismatch() { return {Kind::HashMismatch, {}}; }
  static UpdateError network(std::string text) { return {Kind::Network, std::move(text)}; }
  static UpdateError io(std::string text) { return {Kind::Io, std::move(text)}; }

  std::string display() const;

  bool operator==(const UpdateError&) const = default;
};

}  // namespace vl_updater
