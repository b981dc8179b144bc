/*
 * Turns an error value into one line of text, adding the detail only for the key, network and io
 * kinds.
 */
#include "vl_updater/error.hpp"

namespace vl_updater {

std::string UpdateError::display() const {
  switch (kind) {
    case Kind::UnknownKey:
      return "unknown signing key id " + detail;
    case Kind::BadSignature:
      return "manifest signature invalid";
    case Kind::Malformed:
      return "malformed manifest";
    case Kind::Mismatch:
      return "manifest is for another product/platform/channel";
    case Kind::HashMismatch:
      return "package hash mismatch";
    case Kind::Network:
      return "network: " + detail;
    case Kind::Io:
      return "io: " + detail;
  }
  // Reached only when kind holds a value outside its enumerators.
  return "io: " + detail;
}

}  // namespace vl_updater
