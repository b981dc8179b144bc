/*
 * Checks, replaces and removes password records, each a file with its salt, hash and iteration
 * count. The store methods find their record through load, which picks the user's file or the
 * machine-wide one anew on each call, so a change on disk counts from the next call. Gate::check
 * runs one password over several stores without touching a gate; count then applies the result,
 * which keeps the slow derivations apart from the session's counter.
 */
#include "vl_agent/state/cmdpass.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vl_agent/state/store_file.hpp"
#include "vl_protocol/pbkdf2.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_agent::cmdpass {

using vl_protocol::err;
using vl_protocol::Result;

namespace {

constexpr std::string_view kWrongCurrent = "Current password is wrong";
constexpr std::string_view kMachineWide =
    "This password was set for all users of this PC by the administrator and cannot be removed here";

// Follows links, so a link that leads nowhere counts as absent, as does a path whose stat fails
// for another reason.
bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string to_json(const Stored& record) {
  return vl_protocol::fields::to_json(record);
}

std::optional<Stored> parse_record(std::string_view text) {
  auto record = vl_protocol::fields::object_from_json<Stored>(text);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

Result<Hash> derive(std::string_view password, std::span<const std::uint8_t> salt, std::uint32_t iterations) {
  return vl_protocol::pbkdf2::sha256(vl_protocol::pbkdf2::as_bytes(password), salt, iterations);
}

CommandPassword::CommandPassword(std::filesystem::path user_path, std::size_t min_chars,
                                 std::uint32_t iterations, vl_protocol::code::RandomSource random)
    : user_path_(std::move(user_path)),
      min_chars_(min_chars),
      iterations_(iterations),
      random_(std::move(random)) {}

CommandPassword CommandPassword::with_machine_default(const std::optional<std::filesystem::path>& dir) const {
  CommandPassword copy = *this;
  // A user path ending in "/" has no file name to reuse. With one, "/home/a/x.json" and the
  // directory "/etc/b" give "/etc/b/x.json".
  if (dir && user_path_.has_filename()) {
    copy.machine_path_ = *dir / user_path_.filename();
  } else {
    copy.machine_path_.reset();
  }
  return copy;
}

std::optional<Stored> CommandPassword::read(const std::filesystem::path& path) {
  auto record = store_file::load_record<Stored>(path);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

std::optional<Stored> CommandPassword::load() const {
  if (file_exists(user_path_)) return read(user_path_);
  if (machine_path_) return read(*machine_path_);
  return std::nullopt;
}

std::optional<Stored> CommandPassword::stored() const {
  auto record = load();
  // Stricter than verify: with iterations_ at 210000, a record written with 100000 still verifies
  // a password but is not handed out here.
  if (!record || record->iterations != iterations_ || record->hash.size() != kHashBytes) return std::nullopt;
  return record;
}

bool CommandPassword::verify(std::string_view candidate) const {
  auto record = load();
  if (!record) return false;
  // Using the record's own count keeps old passwords valid when the cost of new records changes. A
  // count of 0 makes the derivation fail, which reads as a mismatch.
  auto derived = derive(candidate, record->salt, record->iterations);
  if (!derived) return false;
  // The sizes must be compared first: CRYPTO_memcmp reads derived->size() bytes from both sides
  // and would run past a shorter stored hash.
  const bool same = record->hash.size() == derived->size() &&
                    CRYPTO_memcmp(derived->data(), record->hash.data(), derived->size()) == 0;
  // The derived hash is as good as the password, so it is wiped; unlike a plain memset, this call
  // is not optimised away.
  OPENSSL_cleanse(derived->data(), derived->size());
  return same;
}

Result<void> CommandPassword::set(std::optional<std::string_view> current,
                                  std::string_view new_password) const {
  // A machine-wide record counts too: its password is needed before a user's own record, which
  // then takes precedence, can be written. With no record loaded, `current` is ignored.
  if (load().has_value() && (!current || !verify(*current))) return err(std::string(kWrongCurrent));
  const std::size_t chars = vl_protocol::utf8::char_count(new_password);
  if (chars < min_chars_) return err(fmt::format("Use at least {} characters", min_chars_));
  if (chars > kMaxChars) return err(fmt::format("Use at most {} characters", kMaxChars));
  auto salt = vl_protocol::code::generate_salt(random_);
  if (!salt) return err(salt.error());
  auto hash = derive(new_password, *salt, iterations_);
  if (!hash) return err(hash.error());
  Stored record{std::vector<std::uint8_t>(salt->begin(), salt->end()),
                std::vector<std::uint8_t>(hash->begin(), hash->end()), iterations_};
  // A record is a password equivalent (the unattended hash pairs on its own), so it is
  // never readable by others, not even for a moment.
  return store_file::save_record(user_path_, record, store_file::Secrecy::Secret,
                                 store_file::Layout::Compact);
}

Result<void> CommandPassword::remove(std::string_view current) const {
  // With no record at all verify is false as well, so that case also reports a wrong password.
  if (!verify(current)) return err(std::string(kWrongCurrent));
  // Without a user file, the password just verified was the machine-wide one, which this store
  // does not delete. Where both exist, only the user's file goes and the machine-wide password
  // applies again.
  if (!file_exists(user_path_) && machine_path_ && read(*machine_path_).has_value()) {
    return err(std::string(kMachineWide));
  }
  if (::unlink(user_path_.c_str()) != 0) return err(store_file::os_error_text(errno));
  return {};
}

Gate::Attempt Gate::check(std::span<const CommandPassword* const> stores, std::string_view password,
                          const Check& check) {
  Attempt attempt;
  for (const auto* store : stores) {
    if (!store->is_set()) continue;
    attempt.any_set = true;
    // An empty Check converts to false, which selects the store's own verify.
    if (check ? check(*store, password) : store->verify(password)) {
      attempt.matched = true;
      break;
    }
  }
  return attempt;
}

UnlockOutcome Gate::try_unlock(std::span<const CommandPassword* const> stores, std::string_view password,
                               const Check& check) {
  // Tested before the check so that a locked gate costs no derivation; count tests again because
  // it can also be called on its own.
  if (failures >= kMaxUnlockFailures) return UnlockOutcome::locked_out();
  return count(Gate::check(stores, password, check));
}

UnlockOutcome Gate::count(const Attempt& attempt) {
  // Comes before the match, so even the right password no longer unlocks once the limit is
  // reached.
  if (failures >= kMaxUnlockFailures) return UnlockOutcome::locked_out();
  if (attempt.matched) {
    unlocked = true;
    return UnlockOutcome::unlocked();
  }
  // An attempt with no password set anywhere is not a wrong guess and leaves the counter alone.
  if (!attempt.any_set) return UnlockOutcome::not_set();
  ++failures;
  if (failures >= kMaxUnlockFailures) return UnlockOutcome::locked_out();
  // The third wrong attempt makes failures 3 and reports 2 left; the fifth has already returned
  // locked_out, so 0 left is never reported as Wrong.
  return UnlockOutcome::wrong(kMaxUnlockFailures - failures);
}

}  // namespace vl_agent::cmdpass
