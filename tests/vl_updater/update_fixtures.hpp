// Fixtures of the update tests: an Ed25519 signer (OpenSSL, independent of the
// verifier under test), manifest texts, zip packages built with libzip, digests.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vl_protocol/b64.hpp"
#include "vl_protocol/json.hpp"

namespace vl_test::update {

// Produces the data an update test feeds in: manifest text, the envelope that carries and signs
// it, and archive bytes with their digest. A ManifestText is edited first, json() turns it into
// text, and signed_envelope signs exactly the bytes it then encodes. To tie a manifest to a
// package, the sha256_hex of the zip_bytes result goes into its sha256 field before json() is
// called. Only Signer holds state between calls, namely its key pair.
inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  // The span borrows the string's storage, so it must not outlive s or be used after s is changed.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every object generates its own key pair, so a test must take public_b64 and sign_b64 from the
// same Signer for the signature to verify. The unique_ptr member makes it movable but not
// copyable.
class Signer {
 public:
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1)
      throw std::runtime_error("ed25519 keygen");
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key);
  }

  // Standard base64 of the 32 public-key bytes.
  std::string public_b64() const {
    std::array<std::uint8_t, 32> raw{};
    // In and out: the buffer's capacity going in, the number of bytes written coming back.
    std::size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &len);
    return vl_protocol::b64::encode(raw);
  }

  std::string sign_b64(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    // Ed25519 hashes internally, so the digest type is null and the message goes through the
    // one-shot call; OpenSSL offers no update/final streaming for this key type.
    if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
      throw std::runtime_error("ed25519 sign");
    return vl_protocol::b64::encode(sig);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

inline std::string sha256_hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High nibble first: 0x3a becomes "3" then "a", giving 64 lower-case characters in all.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The fields of a manifest as JSON members, to be changed by a test before writing.
struct ManifestText {
  std::string product = "agent";
  std::string channel = "stable";
  std::string version = "1.4.0";
  std::string platform = "linux-x64";
  std::string package_url = "http://127.0.0.1/pkg/agent.zip";
  // Has the length of a real digest but is not computed from any package; a test that checks a
  // download sets it from sha256_hex.
  std::string sha256 = std::string(64, 'a');
  unsigned rollout = 100;
  // Unset leaves the member out of the JSON altogether, whereas an empty string is still written.
  // The same goes for next_pubkeys, while machines is written even when it is an empty array.
  std::optional<std::string> min_version;
  bool allow_downgrade = false;
  std::vector<std::string> machines;
  std::optional<std::string> next_pubkeys;

  std::string json() const {
    namespace json = vl_protocol::json;
    using json::Value;
    Value o = Value::object();
    o.add("product", Value::from_string(product));
    o.add("channel", Value::from_string(channel));
    o.add("version", Value::from_string(version));
    o.add("platform", Value::from_string(platform));
    o.add("packageUrl", Value::from_string(package_url));
    o.add("sha256", Value::from_string(sha256));
    o.add("rolloutPercent", Value::from_unsigned(rollout));
    if (min_version) o.add("minVersion", Value::from_string(*min_version));
    o.add("allowDowngrade", Value::from_bool(allow_downgrade));
    // The one member without a field to change it. With its +01:00 offset the instant is 09:00
    // UTC.
    o.add("published", Value::from_string("2026-03-01T10:00:00+01:00"));
    std::vector<Value> list;
    for (const auto& m : machines) list.push_back(Value::from_string(m));
    o.add("machines", Value::array(std::move(list)));
    if (next_pubkeys) o.add("nextPubkeys", Value::from_string(*next_pubkeys));
    return json::to_string(o);
  }
};

// The envelope the update service answers with.
inline std::string envelope(const std::string& manifest_json, const std::string& signature_b64,
                            const std::string& key_id) {
  // The parts are joined without JSON escaping. The manifest may hold any bytes because it is
  // base64-encoded, but the signature and key id must be free of quotes and backslashes. Nothing
  // checks that the signature matches, so a test can pass a wrong one.
  return "{\"manifestB64\":\"" + vl_protocol::b64::encode(bytes_of(manifest_json)) +
         "\",\"ed25519SigBase64\":\"" + signature_b64 + "\",\"keyId\":\"" + key_id + "\"}";
}

inline std::string signed_envelope(const Signer& signer, const std::string& key_id,
                                   const std::string& manifest_json) {
  return envelope(manifest_json, signer.sign_b64(manifest_json), key_id);
}

// Bitwise CRC-32 as zip uses it: reflected polynomial, register starting at all ones and inverted
// at the end. Empty input gives 0.
inline std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    // The subtraction yields all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A zip of stored entries, written by hand so that a test can put in what a careful
// archiver would refuse (a name twice, "../x", "/x"). A name ending in "/" is a folder.
inline std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Both parts grow in one pass: out takes the local headers and contents, central the matching
  // directory records, which must follow the last entry.
  std::string out, central;
  auto u16 = [](std::string& s, unsigned v) {
    // Zip fields are little-endian, so 0x04034b50 comes out as the bytes 50 4b 03 04, the "PK"
    // mark.
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto u32 = [&](std::string& s, std::uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  for (const auto& [name, content] : entries) {
    // Taken before the header is appended, because the directory record must point at the header's
    // start. After a first entry "a" with content "hi", the second begins at 30 + 1 + 2 = 33.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(content);
    const auto size = static_cast<std::uint32_t>(content.size());
    u32(out, 0x04034b50);
    // Version 2.0 needed, no flags, method 0 (stored), time zero; date 0x21 is 1 January 1980, the
    // earliest the format can express.
    u16(out, 20), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0x21);
    // Stored data is not compressed, so both size fields hold the same number.
    u32(out, crc), u32(out, size), u32(out, size);
    u16(out, static_cast<unsigned>(name.size())), u16(out, 0);
    out += name;
    out += content;
    u32(central, 0x02014b50);
    u16(central, 20), u16(central, 20), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0x21);
    u32(central, crc), u32(central, size), u32(central, size);
    u16(central, static_cast<unsigned>(name.size())), u16(central, 0), u16(central, 0), u16(central, 0),
        u16(central, 0);
    u32(central, 0), u32(central, offset);
    central += name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0), u16(out, 0);
  // Entries on this disk and entries in total, equal because there is a single disk. The fields
  // are 16 bits wide, so the count must stay below 65536.
  u16(out, static_cast<unsigned>(entries.size())), u16(out, static_cast<unsigned>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size())), u32(out, central_offset);
  u16(out, 0);
  return out;
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

inline void write_zip(const std::filesystem::path& path,
                      const std::vector<std::pair<std::string, std::string>>& entries) {
  write_bytes(path, zip_bytes(entries));
}

inline std::string read_text(const std::filesystem::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  // A file that cannot be opened reads the same as an empty one; a test that cares must check for
  // existence itself.
  if (!f) return {};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace vl_test::update
