#include "vl_protocol/elevated.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/testdata.hpp"

namespace vl_protocol::elevated {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string written(const ElevatedKind& k) {
  std::string out;
  ElevatedKindCodec::write(out, k);
  return out;
}

// Reads and writes back, or gives the error text.
std::string reread(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "syntax: " + v.error().display();
  auto k = ElevatedKindCodec::read(*v);
  return k ? written(*k) : "error: " + k.error();
}

TEST(ElevatedKind, WrittenAsObjectTaggedByKindFirst) {
  EXPECT_EQ(written(ElevatedKind::Ps{}), R"({"kind":"Ps"})");
  EXPECT_EQ(written(ElevatedKind::Cmd{}), R"({"kind":"Cmd"})");
  EXPECT_EQ(written(ElevatedKind::Install{"Vendor.App"}), R"({"kind":"Install","id":"Vendor.App"})");
  EXPECT_EQ(written(ElevatedKind::Uninstall{"{A1\"}"}), R"({"kind":"Uninstall","key":"{A1\"}"})");
}

TEST(ElevatedKind, ReadsTagAnywhereByNameOrIndexAndTheArrayForm) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"({"id":"x","kind":"Install"})", R"({"kind":"Install","id":"x"})"},
      {R"({"kind":"Ps","id":"x"})", R"({"kind":"Ps"})"},
      {R"({"kind":"Cmd","key":5,"kind2":null})", R"({"kind":"Cmd"})"},
      {R"({"kind":2,"id":"x"})", R"({"kind":"Install","id":"x"})"},
      {R"({"kind":3,"key":"k","id":7})", R"({"kind":"Uninstall","key":"k"})"},
      {R"({"kind":"Install","id":""})", R"({"kind":"Install","id":""})"},
      {R"(["Install","x"])", R"({"kind":"Install","id":"x"})"},
      {R"(["Ps"])", R"({"kind":"Ps"})"},
      {R"([1])", R"({"kind":"Cmd"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread(c.in), c.out) << c.in;
}

TEST(ElevatedKind, ReadFailures) {
  struct Case {
    std::string in, error;
  };
  const Case cases[] = {
      {R"({"kind":"install","id":"x"})",
       "unknown variant `install`, expected one of `Ps`, `Cmd`, `Install`, `Uninstall`"},
      {R"({"kind":4})", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":2.0,"id":"x"})", "invalid type: floating point `2.0`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"id":"x"})", "missing field `kind`"},
      {R"({"kind":"Ps","kind":"Ps"})", "duplicate field `kind`"},
      {R"({"kind":"Uninstall","id":"x"})", "missing field `key`"},
      {R"({"kind":"Install","id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"Install","id":"a","id":"a"})", "duplicate field `id`"},
      {R"("Ps")", "invalid type: string \"Ps\", expected internally tagged enum ElevatedKind"},
      {"7", "invalid type: integer `7`, expected internally tagged enum ElevatedKind"},
      {"[]", "missing field `kind`"},
      {R"(["Install"])", "invalid length 0, expected struct variant ElevatedKind::Install with 1 element"},
      {R"(["Uninstall"])",
       "invalid length 0, expected struct variant ElevatedKind::Uninstall with 1 element"},
      {R"(["Install","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["Install",1,"b"])", "invalid type: integer `1`, expected a string"},
      {R"(["Ps",1])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread(c.in), "error: " + c.error) << c.in;
}

TEST(ElevatedKind, Labels) {
  EXPECT_EQ(label(ElevatedKind::Ps{}), "PowerShell");
  EXPECT_EQ(label(ElevatedKind::Cmd{}), "cmd");
  EXPECT_EQ(label(ElevatedKind::Install{""}), "install ");
  EXPECT_EQ(label(ElevatedKind::Install{"Vendor.App"}), "install Vendor.App");
  EXPECT_EQ(label(ElevatedKind::Uninstall{"{x} {}"}), "uninstall {x} {}");
}

TEST(Elevated, BodyHashIsSha256) {
  EXPECT_EQ(hex(body_hash(std::string_view{})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(body_hash("h\xC3\xA9llo")),
            "3c48591d8d098a4538f5e013dfcf406e948eac4d3277b10bf614e295d6068179");
  EXPECT_EQ(body_hash(bytes_of("abc")), body_hash(std::string_view("abc")));
}

TEST(Elevated, DeriveKeyMatchesThePublicVectors) {
  std::ifstream file(vl_test::testdata_path("crypto-vectors.json"));
  ASSERT_TRUE(file) << vl_test::testdata_path("crypto-vectors.json");
  const auto doc = nlohmann::json::parse(file);
  int seen = 0;
  for (const auto& v : doc.at("vectors")) {
    if (v.at("kind") != "pbkdf2") continue;
    ASSERT_EQ(v.at("prf"), "HMAC-SHA-256");
    const std::string password = v.at("P");
    const std::string salt = v.at("S");
    const std::string dk = v.at("DK");
    const auto key = derive_key(password, bytes_of(salt), v.at("c").get<std::uint32_t>());
    // One block: the first 32 bytes of the longer derived key.
    EXPECT_EQ(hex(key), dk.substr(0, 64)) << v.at("name");
    ++seen;
  }
  EXPECT_GE(seen, 2);
}

TEST(Elevated, DeriveKeyEdgeCases) {
  const auto salt = bytes_of("salt");
  // One iteration is one HMAC over the salt and the block index 1.
  const std::string block = std::string("salt") + std::string("\0\0\0\1", 4);
  std::uint8_t mac[32];
  unsigned int mac_len = 0;
  ASSERT_NE(HMAC(EVP_sha256(), "pw", 2, bytes_of(block).data(), block.size(), mac, &mac_len), nullptr);
  EXPECT_EQ(hex(derive_key("pw", salt, 1)), hex({mac, mac_len}));
  EXPECT_EQ(derive_key("pw", salt, 0), derive_key("pw", salt, 1));
  EXPECT_NE(derive_key("pw", salt, 2), derive_key("pw", salt, 1));

  // Values from Python's hashlib.pbkdf2_hmac.
  EXPECT_EQ(hex(derive_key("", {}, 1)), "f7ce0b653d2d72a4108cf5abe912ffdd777616dbbb27a70e8204f3ae2d0f6fad");
  EXPECT_EQ(hex(derive_key(std::string(100, 'x'), salt, 3)),
            "59bfa49750dd5462ce38370a1e7abe0736ff334cf1c2f0d84f23a03435d660d1");
}

TEST(Elevated, IterationCountsReachTheKdfWhole) {
  EXPECT_EQ(detail::kdf_iterations(0), 1u);
  EXPECT_EQ(detail::kdf_iterations(600'000), 600'000u);
  EXPECT_EQ(detail::kdf_iterations(static_cast<std::uint32_t>(INT_MAX) + 1), 2'147'483'648u);
  EXPECT_EQ(detail::kdf_iterations(UINT32_MAX), 4'294'967'295u);
}

}  // namespace
}  // namespace vl_protocol::elevated
