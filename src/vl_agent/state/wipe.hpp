// Secrets typed by a person (passwords, the one-time code) are overwritten once used, so
// they do not linger in freed memory. Any thread.
#pragma once

#include <openssl/crypto.h>

#include <string>
#include <utility>

namespace vl_agent::secret {

// Overwrites every byte `text` owns, its spare capacity included, and leaves it empty.
inline void wipe(std::string& text) {
  OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

// A text that is wiped wherever it goes: when dropped, and what a move leaves behind.
class Wiped : public std::string {
 public:
  Wiped() = default;
  Wiped(std::string text) : std::string(std::move(text)) {}  // NOLINT: a plain text becomes one
  Wiped(const Wiped&) = default;
  Wiped(Wiped&& other) noexcept : std::string(std::move(other)) { wipe(other); }
  Wiped& operator=(const Wiped&) = default;
  Wiped& operator=(Wiped&& other) noexcept {
    if (this != &other) {
      wipe(*this);
      std::string::operator=(std::move(other));
      wipe(other);
    }
    return *this;
  }
  ~Wiped() { wipe(*this); }
};

}  // namespace vl_agent::secret
