#include "vl_protocol/pbkdf2.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace vl_protocol::pbkdf2 {

Result<Key> sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                   std::uint64_t iterations) {
  if (iterations == 0) return err("PBKDF2 needs at least one iteration");
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr),
                                                        &EVP_KDF_free);
  if (!kdf) return err("PBKDF2 is not available");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                &EVP_KDF_CTX_free);
  if (!ctx) return err("PBKDF2 is not available");
  std::uint64_t iter = iterations;
  // Stored records keep whatever salt length and count they were made with, so
  // the provider's SP 800-132 minimums must not apply.
  int pkcs5 = 1;
  char digest[] = "SHA256";
  // The parameter API takes non-const pointers but does not write through them.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<std::uint8_t*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end(),
  };
  Key out{};
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    return err("PBKDF2 refused its parameters");
  return out;
}

}  // namespace vl_protocol::pbkdf2
