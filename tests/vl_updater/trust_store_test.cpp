// Update-signing keys: parsing the key list, verifying envelopes, rotation.
#include "vl_updater/trust_store.hpp"

#include <gtest/gtest.h>

#include "update_fixtures.hpp"

namespace {

using vl_test::update::bytes_of;
using vl_test::update::ManifestText;
using vl_test::update::Signer;
using vl_updater::TrustStore;
using vl_updater::UpdateError;
using Kind = UpdateError::Kind;

// Turns envelope text into the type that TrustStore::verify takes. Reading checks only the shape,
// so an envelope with a wrong signature, an unknown key id or broken base64 still gets through
// here, and the refusal under test comes from verify itself.
vl_protocol::manifest::SignedManifest parse_envelope(const std::string& text) {
  auto e = vl_protocol::manifest::read_signed(text);
  EXPECT_TRUE(e);
  return *e;
}

TEST(TrustStoreTest, ParseSkipsUnusableEntriesAndTrimsIds) {
  Signer a, b;
  // Of the five entries three stay. "nocolon" has no separator, and "AAAA" stands for three bytes
  // where an Ed25519 key has 32. The blanks around "one" and its key are cut, and an entry with an
  // empty id is kept.
  const auto store = TrustStore::parse(" one : " + a.public_b64() + " ,nocolon," +
                                       "bad:AAAA,two:" + b.public_b64() + ",:" + a.public_b64());
  EXPECT_EQ(store.size(), 3u);
  // The keys are written out sorted by id and not in the order given, so the empty id, last in the
  // input, comes first.
  EXPECT_EQ(store.to_spec(), ":" + a.public_b64() + ",one:" + a.public_b64() + ",two:" + b.public_b64());
}

TEST(TrustStoreTest, LaterEntryWithTheSameIdReplacesTheEarlier) {
  Signer a, b;
  const auto store = TrustStore::parse("k:" + a.public_b64() + ",k:" + b.public_b64());
  EXPECT_EQ(store.to_spec(), "k:" + b.public_b64());
}

TEST(TrustStoreTest, VerifiesAManifestSignedByAKnownKey) {
  Signer signer;
  const auto store = TrustStore::parse("rel1:" + signer.public_b64());
  ManifestText text;
  // A version other than the default shows that the result was read from the signed text.
  text.version = "2.0.0";
  auto m = store.verify(parse_envelope(vl_test::update::signed_envelope(signer, "rel1", text.json())));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->version, "2.0.0");
}

TEST(TrustStoreTest, RefusedEnvelopes) {
  Signer signer, other;
  const auto store = TrustStore::parse("rel1:" + signer.public_b64());
  const std::string body = ManifestText{}.json();
  // The signature covers exactly these bytes, so the cases below can pair it with another text, id
  // or encoding and change one thing at a time.
  const std::string good_sig = signer.sign_b64(body);
  std::string tampered = body;
  // The new version has the same length and the text stays a readable manifest, so only the
  // signature can give the change away.
  tampered.replace(tampered.find("1.4.0"), 5, "9.4.0");
  const std::string not_a_manifest = "{\"hello\":1}";
  struct Case {
    const char* what;
    std::string envelope;
    UpdateError expected;
  };
  // The expected errors tell the stages apart. Ids in an envelope are compared as they stand,
  // although those in a key list are trimmed. Text that is not base64 is malformed, while valid
  // base64 of the wrong length is a bad signature. A signature of 64 bytes takes 88 characters
  // ending in "==", so cutting two removes just the padding. The last case is properly signed and
  // fails only when its text is read as a manifest.
  const std::vector<Case> cases = {
      {"unknown id", vl_test::update::envelope(body, good_sig, "rel2"), UpdateError::unknown_key("rel2")},
      {"id not trimmed", vl_test::update::envelope(body, good_sig, " rel1"),
       UpdateError::unknown_key(" rel1")},
      {"tampered manifest", vl_test::update::envelope(tampered, good_sig, "rel1"),
       UpdateError::bad_signature()},
      {"other signer", vl_test::update::envelope(body, other.sign_b64(body), "rel1"),
       UpdateError::bad_signature()},
      {"short signature", vl_test::update::envelope(body, "AAAA", "rel1"), UpdateError::bad_signature()},
      {"signature not base64", vl_test::update::envelope(body, "!!!!", "rel1"), UpdateError::malformed()},
      {"signature unpadded", vl_test::update::envelope(body, good_sig.substr(0, good_sig.size() - 2), "rel1"),
       UpdateError::malformed()},
      {"signed text is no manifest",
       vl_test::update::envelope(not_a_manifest, signer.sign_b64(not_a_manifest), "rel1"),
       UpdateError::malformed()},
  };
  for (const auto& c : cases) {
    auto r = store.verify(parse_envelope(c.envelope));
    ASSERT_FALSE(r) << c.what;
    // Whole errors are compared, so the id inside an unknown_key error counts too, with its
    // leading blank.
    EXPECT_EQ(r.error(), c.expected) << c.what;
  }
  auto bad_body = parse_envelope(vl_test::update::envelope(body, good_sig, "rel1"));
  bad_body.manifest_b64 = "%%%%";
  ASSERT_FALSE(store.verify(bad_body));
  EXPECT_EQ(store.verify(bad_body).error(), UpdateError::malformed());
  // The manifest is still not base64, yet the message is about the key: the id is looked up before
  // anything is decoded.
  EXPECT_EQ(TrustStore::parse("").verify(bad_body).error().display(), "unknown signing key id rel1");
}

TEST(TrustStoreTest, RotationAddsAndReplacesButNeverRemoves) {
  Signer a, b, c;
  const auto store = TrustStore::parse("a:" + a.public_b64() + ",b:" + b.public_b64());
  vl_protocol::manifest::UpdateManifest m;
  // b is given a new key, c is added, and a is not mentioned and so must stay. The uneven blanks
  // check that the list is trimmed as in parse.
  m.next_pubkeys = "  b:" + c.public_b64() + " , c: " + c.public_b64() + "  ";
  const auto next = store.with_next(m);
  EXPECT_EQ(next.to_spec(), "a:" + a.public_b64() + ",b:" + c.public_b64() + ",c:" + c.public_b64());
  // The original is unchanged.
  EXPECT_EQ(store.size(), 2u);
  // Blank text and an absent field both leave the keys as they are, so a manifest that announces
  // none cannot empty the store.
  m.next_pubkeys = "   ";
  EXPECT_EQ(store.with_next(m).to_spec(), store.to_spec());
  m.next_pubkeys.reset();
  EXPECT_EQ(store.with_next(m).to_spec(), store.to_spec());
}

}  // namespace
