/*
 * Checks the Base64 codec in both directions: known pairs, a sweep over 12-bit groups, the exact
 * error text for non-canonical input, and the JSON field forms. Encoded text is fed back to
 * decode, so a mistake in one direction shows up against the other. Results of decode are tested
 * before they are dereferenced. The last test covers decode_unpadded, which takes its alphabet as
 * an argument.
 */
#include "vl_protocol/b64.hpp"

#include <gtest/gtest.h>

namespace vl_protocol::b64 {
namespace {

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string data, text;
  };
  // The lengths cover each remainder modulo 3: "f" needs two padding signs, "fo" one and "foo"
  // none. The bytes fb ff reach "+" and "/", the two symbols that the URL-safe alphabet replaces.
  const Case cases[] = {{"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
                        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(encode(bytes_of(c.data)), c.text);
    auto back = decode(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error();
    EXPECT_EQ(*back, bytes_of(c.data));
  }
}

TEST(Base64, EveryTwelveBitGroupEncodesToItsTwoSymbolsAndBack) {
  // Triple v holds the 12-bit group v in both halves, so its four symbols are one pair twice.
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes data;
  for (std::uint32_t v = 0; v < 4096; ++v) {
    data.push_back(static_cast<std::uint8_t>(v >> 4));
    // For v = 0x123 the three bytes are 12 31 23, which read as 24 bits are 123 twice.
    data.push_back(static_cast<std::uint8_t>(((v & 15) << 4) | (v >> 8)));
    data.push_back(static_cast<std::uint8_t>(v & 255));
  }
  std::string text = "kept:";
  append_encoded(text, data);
  ASSERT_EQ(text.size(), 5u + 4096 * 4);
  for (std::uint32_t v = 0; v < 4096; ++v) {
    // v = 291 splits into 4 and 35, so the pair is "Ej" and the group reads "EjEj".
    const std::string pair{alphabet[v >> 6], alphabet[v & 63]};
    ASSERT_EQ(text.substr(5 + v * 4, 4), pair + pair) << v;
  }
  auto back = decode(std::string_view(text).substr(5));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
}

TEST(Base64, RefusesAnythingButTheCanonicalText) {
  struct Case {
    std::string text, error;
  };
  // In "Zh==" the symbol h is 33, binary 100001. One data byte needs only its top two bits, so the
  // set low bit has no place in the output, and "Zg==" is the one accepted spelling.
  const Case cases[] = {
      {"Zg", "Invalid padding"},     // unpadded
      {"Zg=", "Invalid padding"},    // padding short
      {"Zm8==", "Invalid padding"},  // padding extra
      {"Zm9v====", "Invalid padding"},
      {"Zg=a", "Invalid symbol 61, offset 2."},  // "=" before the end
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},
      {"-_8=", "Invalid symbol 45, offset 0."},        // URL-safe alphabet
      {"Zh==", "Invalid last symbol 104, offset 1."},  // non-zero unused bits
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vY", "Invalid input length: 5"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(Base64, JsonFieldForms) {
  std::string out;
  serialize(out, bytes_of("hi"));
  opt::serialize(out, std::nullopt);
  opt::serialize(out, Bytes{});
  // The calls append without separators, so the three values run together: a string, null for an
  // absent value, and a pair of quotes for a present but empty one.
  EXPECT_EQ(out, R"("aGk="null"")");

  auto number = json::parse("5");
  auto null = json::parse("null");
  auto empty = json::parse(R"("")");
  EXPECT_EQ(deserialize(*number).error(), "invalid type: integer `5`, expected a string");
  EXPECT_FALSE(deserialize(*null));
  EXPECT_FALSE(opt::deserialize(*number));
  auto none = opt::deserialize(*null);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto present_empty = opt::deserialize(*empty);
  ASSERT_TRUE(present_empty);
  ASSERT_TRUE(present_empty->has_value());
  EXPECT_TRUE((*present_empty)->empty());
}

}  // namespace
}  // namespace vl_protocol::b64

namespace vl_protocol::b64 {
namespace {

TEST(Base64, UnpaddedReadsEitherAlphabetButStaysCanonical) {
  EXPECT_EQ(decode_unpadded("+/8", Alphabet::Standard), Bytes({0xfb, 0xff}));
  EXPECT_EQ(decode_unpadded("-_8", Alphabet::UrlSafe), Bytes({0xfb, 0xff}));
  EXPECT_FALSE(decode_unpadded("-_8", Alphabet::Standard));
  EXPECT_FALSE(decode_unpadded("+/8=", Alphabet::Standard));   // padding is stripped by the caller
  EXPECT_FALSE(decode_unpadded("Zh", Alphabet::Standard));     // non-zero unused bits
  EXPECT_FALSE(decode_unpadded("Zm9vY", Alphabet::Standard));  // impossible length
}

}  // namespace
}  // namespace vl_protocol::b64
