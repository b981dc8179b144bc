/*
 * Exercises the password records and the unlock gate built on them: deriving a hash, then setting,
 * verifying and removing a password file, then counting wrong attempts. The fixture gives a test
 * two stores in a fresh directory that differ in minimum length and share a low iteration count
 * and a predictable salt, so a record's text can be foretold. Tests act through the store and then
 * look at the file on disk, or overwrite it to see how a damaged record is read. The gate tests
 * hand both stores to one Gate, whose failure count and unlocked flag carry over from call to
 * call.
 */
#include "vl_agent/state/cmdpass.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace vl_agent::cmdpass {
namespace {

// Enough to exercise PBKDF2 while keeping the suite quick.
constexpr std::uint32_t kFastIterations = 1000;

// Fills the salt with 0, 1, 2 and so on, so the salt in a written record is known in advance.
// Returning true reports that the source worked.
bool counting_salt(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
  return true;
}

// Reads raw bytes. A file that cannot be opened gives an empty string, not a test failure.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::filesystem::path& p, const std::string& text) {
  // The stream is a temporary, so the file is truncated, written and closed by the end of this
  // statement and the next read sees the full text.
  std::ofstream(p, std::ios::binary) << text;
}

std::string hex(const Hash& h) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : h) {
    // High half first, so the byte 0x5a becomes "5a".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The count is in units, not bytes: a two-byte unit repeated 6 times gives twelve bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

struct Fixture : testing::Test {
  // Must stay the first member: members are initialised in declaration order, and both stores
  // build their paths from it.
  vl_test::TempDir dir;
  CommandPassword command{dir / "command-password.json", 8, kFastIterations, counting_salt};
  CommandPassword unattended{dir / "unattended-password.json", 12, kFastIterations, counting_salt};
};

// The RFC lists 64 bytes of output for these inputs. PBKDF2 builds its output block by block, so
// the 32 bytes compared here are the start of that longer result.
TEST(Derive, MatchesRfc7914Vector) {
  const std::string salt = "salt";
  auto h = derive("passwd", std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()), 1);
  ASSERT_TRUE(h);
  EXPECT_EQ(hex(*h), "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
}

// No hash comes back for zero iterations, so there is no value that a stored hash could be
// compared with.
TEST(Derive, ZeroIterationsFailsInsteadOfMatching) {
  EXPECT_FALSE(derive("x", {}, 0));
}

using PasswordStore = Fixture;

TEST_F(PasswordStore, LengthRulesCountCharactersWithEachStoresMinimum) {
  struct Case {
    const CommandPassword* store;
    std::string password;
    std::string error;  // empty: accepted
  };
  // Limits are tried from both sides: 7 of 8 and 11 of 12 characters fail, 12 of 12 passes. 256
  // four-byte characters, 1024 bytes, pass while 257 one-byte ones fail, so the upper limit counts
  // characters as well.
  const Case cases[] = {
      {&command, "1234567", "Use at least 8 characters"},
      {&unattended, "12345678901", "Use at least 12 characters"},
      // Six characters in twelve bytes: bytes must not count.
      {&command, repeat("\xC3\xA9", 6), "Use at least 8 characters"},
      {&command, repeat("a", 257), "Use at most 256 characters"},
      {&command, repeat("\xF0\x9F\x98\x80", 256), ""},
      {&unattended, "123456789012", ""},
  };
  for (const auto& c : cases) {
    // Each case must start without a record. Otherwise the password accepted by an earlier case
    // would have to be given as the current one, and nullopt would fail for that reason. Removing
    // a missing file is no error.
    std::filesystem::remove(c.store->user_path());
    auto r = c.store->set(std::nullopt, c.password);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.password;
      EXPECT_TRUE(c.store->verify(c.password));
    } else {
      // ASSERT leaves the test here, because the error may be read only when the result holds no
      // value.
      ASSERT_FALSE(r) << c.password;
      EXPECT_EQ(r.error(), c.error);
      // A refused password leaves no file behind.
      EXPECT_FALSE(std::filesystem::exists(c.store->user_path()));
    }
  }
}

TEST_F(PasswordStore, ChangingNeedsTheCurrentPasswordBeforeAnyLengthCheck) {
  ASSERT_TRUE(command.set(std::nullopt, "first-password"));
  const std::string before = slurp(command.user_path());
  // Both a missing and a wrong current password are paired with a new one that is too short. The
  // error names the current password, which shows that it is checked first.
  for (std::optional<std::string_view> current : {std::optional<std::string_view>{}, {"wrong-password"}}) {
    auto r = command.set(current, "short");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Current password is wrong");
  }
  // The refused attempts left the stored record as it was, byte for byte.
  EXPECT_EQ(slurp(command.user_path()), before);
  // With the right current password the same short text now reaches the length check.
  auto r = command.set("first-password", "short");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Use at least 8 characters");
  ASSERT_TRUE(command.set("first-password", "second-password"));
  EXPECT_TRUE(command.verify("second-password"));
  EXPECT_FALSE(command.verify("first-password"));
}

TEST_F(PasswordStore, RecordIsCompactJsonCreatedOwnerOnlyWhateverTheUmask) {
  // A umask of 0 masks nothing, so the 0600 checked below has to come from the mode the store
  // itself asks for. The mask belongs to the whole process, so it is put back before the first
  // assertion, which could leave the test early.
  const mode_t old_mask = ::umask(0);
  auto r = command.set(std::nullopt, "correct horse");
  ::umask(old_mask);
  ASSERT_TRUE(r);
  const std::string text = slurp(command.user_path());
  // The salt is the sixteen bytes of counting_salt, and the keys come in the fixed order salt,
  // hash, iterations without spaces.
  EXPECT_TRUE(text.starts_with(R"({"salt":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],"hash":[)")) << text;
  EXPECT_TRUE(text.ends_with(R"(],"iterations":1000})")) << text;
  auto record = parse_record(text);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->hash.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(command.user_path().c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits too, so a stray one of those would also fail.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing but the record is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(PasswordStoreFullCost, DefaultRecordUses210000IterationsAndPairsWithStored) {
  vl_test::TempDir dir;
  // Left to its defaults for the iteration count and the random source, so this test pays the full
  // cost of each derivation.
  CommandPassword store(dir / "unattended-password.json", 12);
  ASSERT_TRUE(store.set(std::nullopt, "a long unattended password"));
  auto record = CommandPassword::read(store.user_path());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->iterations, 210000u);
  EXPECT_EQ(record->salt.size(), 16u);
  EXPECT_TRUE(store.verify("a long unattended password"));
  EXPECT_EQ(store.stored(), record);
}

TEST_F(PasswordStore, RecordOfAnotherIterationCountVerifiesButIsNotStored) {
  // Shares the file of the fixture's unattended store but writes 500 iterations where that store
  // uses 1000.
  CommandPassword older{dir / "unattended-password.json", 12, kFastIterations / 2, counting_salt};
  ASSERT_TRUE(older.set(std::nullopt, "twelve chars!"));
  // Verifying has to use the count in the record, 500, since a hash derived with 1000 would not
  // match.
  EXPECT_TRUE(unattended.verify("twelve chars!"));
  EXPECT_TRUE(unattended.is_set());
  // stored() hands out a record only if its count equals the store's own, so the same file gives
  // nothing here and a record to the older store.
  EXPECT_FALSE(unattended.stored());
  EXPECT_TRUE(older.stored());
}

TEST_F(PasswordStore, InvalidRecordFilesCountAsNoPassword) {
  ASSERT_TRUE(command.set(std::nullopt, "password-1"));
  const std::string good = slurp(command.user_path());
  // A case can now put another key in front: {"extra":1, followed by this body is a complete
  // object again.
  const std::string body = good.substr(1);  // without the opening brace
  struct Case {
    std::string text;
    bool valid;
  };
  // Unknown keys are tolerated, repeated or missing ones are not. 256 is one more than a byte
  // holds, and 4294967296 is 2^32, one more than fits in 32 unsigned bits.
  const Case cases[] = {
      {good, true},
      {R"({"extra":1,)" + body, true},
      {R"({"iterations":5,)" + body, false},  // repeated key
      {R"({"salt":[1],"hash":[2]})", false},  // missing key
      {R"({"salt":[256],"hash":[2],"iterations":1})", false},
      {R"({"salt":[1],"hash":[2],"iterations":-1})", false},
      {R"({"salt":[1],"hash":[2],"iterations":4294967296})", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    spit(command.user_path(), c.text);
    EXPECT_EQ(command.is_set(), c.valid) << c.text;
  }
  // With an invalid record the old password cannot remove it, and a new one needs none.
  spit(command.user_path(), "{");
  auto r = command.remove("password-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Current password is wrong");
  EXPECT_TRUE(command.set(std::nullopt, "password-2"));
}

TEST_F(PasswordStore, RemoveNeedsTheCurrentPasswordAndDeletesTheFile) {
  // With nothing stored, remove gives the same error as for a wrong password.
  auto nothing = command.remove("anything");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "Current password is wrong");
  ASSERT_TRUE(command.set(std::nullopt, "password-1"));
  auto wrong = command.remove("password-2");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Current password is wrong");
  ASSERT_TRUE(command.remove("password-1"));
  EXPECT_FALSE(std::filesystem::exists(command.user_path()));
  EXPECT_FALSE(command.is_set());
  EXPECT_FALSE(command.verify("password-1"));
  EXPECT_FALSE(command.verify(""));
}

TEST_F(PasswordStore, MachineWideRecordAppliesOnlyWithoutAUserFile) {
  std::filesystem::create_directory(dir / "machine");
  // Writes where the machine-wide record is looked for: the user's file name inside the machine
  // directory.
  CommandPassword admin{dir / "machine" / "command-password.json", 8, kFastIterations, counting_salt};
  ASSERT_TRUE(admin.set(std::nullopt, "admin-password"));
  // The result keeps the user's path and gains a machine-wide one, while passing nullopt gives a
  // store without a machine path.
  const auto store = command.with_machine_default(dir / "machine");
  EXPECT_EQ(store.machine_path(), dir / "machine" / "command-password.json");
  EXPECT_FALSE(store.with_machine_default(std::nullopt).machine_path());

  EXPECT_TRUE(store.verify("admin-password"));
  // The password is right, yet remove refuses, because the record in effect is not the user's own.
  auto r = store.remove("admin-password");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "This password was set for all users of this PC by the administrator and cannot be removed here");
  // A new password goes to the user's file and from then on hides the machine-wide one,
  // even while the user's file does not parse.
  ASSERT_TRUE(store.set("admin-password", "user-password"));
  // The administrator's password was accepted as the current one because no user file existed yet.
  // From here on the user's file answers.
  EXPECT_TRUE(store.verify("user-password"));
  EXPECT_FALSE(store.verify("admin-password"));
  spit(store.user_path(), "not json");
  EXPECT_FALSE(store.is_set());
}

TEST_F(PasswordStore, FailedWriteReturnsTheSystemText) {
  // The "missing" directory is not there and set does not create it, so the write fails with the
  // system's own message.
  CommandPassword nowhere{dir / "missing" / "command-password.json", 8, kFastIterations, counting_salt};
  auto r = nowhere.set(std::nullopt, "password-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST_F(PasswordStore, FailingRandomSourceWritesNoRecord) {
  // The salt source reports failure, so set has to give up before it creates the file.
  CommandPassword broken{dir / "command-password.json", 8, kFastIterations,
                         [](std::span<std::uint8_t>) { return false; }};
  EXPECT_FALSE(broken.set(std::nullopt, "password-1"));
  EXPECT_FALSE(std::filesystem::exists(broken.user_path()));
}

using CommandGate = Fixture;

TEST_F(CommandGate, WithNoPasswordStoredNeverCountsOrLocks) {
  Gate gate;
  const std::array<const CommandPassword*, 2> stores{&command, &unattended};
  // Seven tries are more than the five that would lock a gate, so counting by mistake would show.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(gate.try_unlock(stores, "anything"), UnlockOutcome::not_set());
  EXPECT_EQ(gate.failures, 0u);
  EXPECT_FALSE(gate.unlocked);
}

TEST_F(CommandGate, FifthWrongPasswordLocksForGood) {
  ASSERT_TRUE(command.set(std::nullopt, "password-1"));
  Gate gate;
  const std::array<const CommandPassword*, 2> stores{&command, &unattended};
  // The outcome carries the tries left: the first miss of five leaves 4, and the fifth reports the
  // lock instead of 0.
  for (std::uint32_t left : {4u, 3u, 2u, 1u})
    EXPECT_EQ(gate.try_unlock(stores, "nope"), UnlockOutcome::wrong(left));
  EXPECT_EQ(gate.try_unlock(stores, "nope"), UnlockOutcome::locked_out());
  // Once locked, even the right password is refused.
  EXPECT_EQ(gate.try_unlock(stores, "password-1"), UnlockOutcome::locked_out());
  EXPECT_FALSE(gate.unlocked);
}

TEST_F(CommandGate, EitherPasswordUnlocksWithoutForgivingEarlierFailures) {
  ASSERT_TRUE(command.set(std::nullopt, "password-1"));
  ASSERT_TRUE(unattended.set(std::nullopt, "unattended-pass"));
  Gate gate;
  const std::array<const CommandPassword*, 2> stores{&command, &unattended};
  for (int i = 0; i < 3; ++i) gate.try_unlock(stores, "nope");
  EXPECT_EQ(gate.try_unlock(stores, "unattended-pass"), UnlockOutcome::unlocked());
  EXPECT_TRUE(gate.unlocked);
  // Unlocking keeps the count at 3, so the next miss is the fourth and leaves 1, and the one after
  // it locks although the gate had been opened.
  EXPECT_EQ(gate.failures, 3u);
  EXPECT_EQ(gate.try_unlock(stores, "nope"), UnlockOutcome::wrong(1));
  EXPECT_EQ(gate.try_unlock(stores, "nope"), UnlockOutcome::locked_out());
}

TEST_F(CommandGate, OnlyTheUnattendedPasswordStoredStillGates) {
  ASSERT_TRUE(unattended.set(std::nullopt, "unattended-pass"));
  Gate gate;
  const std::array<const CommandPassword*, 2> stores{&command, &unattended};
  // One stored record is enough to start counting: the command store has none, yet the answer is a
  // miss with 4 left and not not_set().
  EXPECT_EQ(gate.try_unlock(stores, "password-1"), UnlockOutcome::wrong(4));
  EXPECT_EQ(gate.try_unlock(stores, "unattended-pass"), UnlockOutcome::unlocked());
}

}  // namespace
}  // namespace vl_agent::cmdpass
