// Session envelopes as they arrive in binary frames, and a cipher opening them.
#include <algorithm>

#include "fuzz.hpp"
#include "vl_protocol/crypto.hpp"
#include "vl_protocol/envelope.hpp"
#include "vl_protocol/messages/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace envelope = vl_protocol::envelope;
  namespace crypto = vl_protocol::crypto;
  auto env = envelope::Envelope::from_bytes({data, size});
  if (!env) return 0;
  const auto bytes = env->to_bytes();
  vl_fuzz::require(bytes.size() == size && std::equal(bytes.begin(), bytes.end(), data),
                   "an envelope writes back byte for byte");
  // Forged envelopes must be refused without harm, whatever their session and numbers.
  crypto::SessionCipher cipher(crypto::Key{}, env->session_id, crypto::Role::Agent);
  (void)cipher.open(*env);
  return 0;
}
