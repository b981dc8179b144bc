/*
 * Runs one update check from start to finish and reports an offer, an empty notice or an error
 * text. The manifest is fetched, then verified against the configured keys, and only the verified
 * result drives what follows: key rotation, the decision and the download. A failed rotation is
 * logged and the check goes on, while a failure in fetching, verifying, deciding or downloading
 * ends it. A process-wide mutex is held from before the fetch until the return, so the package and
 * config.json writes of two checks cannot overlap.
 */
#include "vl_updater/check.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "vl_protocol/url.hpp"
#include "vl_protocol/utf8.hpp"
#include "vl_updater/decide.hpp"
#include "vl_updater/fetch.hpp"
#include "vl_updater/files.hpp"
#include "vl_updater/trust_store.hpp"

namespace vl_updater {

namespace fs = std::filesystem;
namespace utf8 = vl_protocol::utf8;
using vl_protocol::err;
using vl_protocol::Result;

namespace {

std::mutex& check_mutex() {
  static std::mutex m;
  return m;
}

spdlog::logger& logger_of(const CheckSettings& settings) {
  return settings.logger ? *settings.logger : *spdlog::default_logger();
}

// Best effort: a failure to store ends in a warning, so the check can still offer an update when
// the new keys cannot be saved. Nothing is written when the manifest names no next keys or when
// the resulting key text equals the configured one.
void store_rotation(const CheckSettings& settings, const TrustStore& store,
                    const vl_protocol::manifest::UpdateManifest& manifest) {
  if (!manifest.next_pubkeys || utf8::trim(*manifest.next_pubkeys).empty()) return;
  const std::string rotated = store.with_next(manifest).to_spec();
  if (rotated == utf8::trim(settings.update_pubkeys)) return;
  if (!settings.config_file) {
    logger_of(settings).warn("could not store the rotated update key: {}",
                             "no configuration file was loaded");
    return;
  }
  const auto stored = store_rotated_keys(settings.data_dir, *settings.config_file, rotated);
  if (!stored) logger_of(settings).warn("could not store the rotated update key: {}", stored.error());
}

// The offered package, into the data directory's private folder (never a shared
// temporary directory, where another user could plant or swap the file).
Result<fs::path, UpdateError> download_to_private_dir(const CheckSettings& settings,
                                                      const vl_protocol::manifest::UpdateManifest& offered) {
  const auto name = package_file_name(offered.package_url);
  if (!name) return err(UpdateError::io("the package URL names no file: " + offered.package_url));
  const fs::path dir = package_dir(settings.data_dir);
  auto made = files::ensure_private_dir(dir);
  if (!made) return err(made.error());
  auto downloaded = download_verified_resumable(offered, dir / *name, settings.download_limits);
  if (!downloaded) return err(downloaded.error());
  return dir / *name;
}

}  // namespace

std::optional<ConfigFile> load_config_file(std::span<const fs::path> candidates) {
  auto file = first_config_file(candidates);
  if (!file) return std::nullopt;
  // An address that does not normalise stays as the file has it, and the configuration is still
  // returned.
  if (auto url = vl_protocol::url::hub_url(file->server_url)) file->server_url = std::move(*url);
  return file;
}

// Takes file by value, so the caller's configuration keeps its old keys. The text goes to a
// temporary file that is flushed, closed and then renamed over config.json, so a reader finds the
// old content or the new, and a failure before the rename leaves the old file untouched.
Result<void, std::string> store_rotated_keys(const fs::path& data_dir, ConfigFile file,
                                             const std::string& update_pubkeys) {
  file.update_pubkeys = update_pubkeys;
  const auto written = config_file_text(file);
  if (!written) return err(written.error());
  const std::string& text = *written;
  const fs::path tmp = data_dir / "config.json.tmp";
  const fs::path target = data_dir / "config.json";
  {
    // 0600: the file may hold the tenant key.
    files::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return err(files::path_error(tmp));
    std::string_view rest = text;
    // write may take only part of the text: if 4096 of 5000 bytes go out, the loop continues with
    // the last 904.
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return err(files::path_error(tmp));
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Flushed before the rename, or a crash could leave config.json pointing at data that never
    // reached the disk.
    if (::fsync(fd.get()) != 0) return err(files::path_error(tmp));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return err(files::path_error(target));
  return {};
}

Result<UpdateNotice, std::string> check(const CheckSettings& settings) {
  if (utf8::trim(settings.update_pubkeys).empty()) return UpdateNotice{};
  // Refuses at once instead of blocking the caller behind another check's download.
  std::unique_lock lock(check_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return err(std::string(kCheckRunningText));

  const std::string current = current_version(settings.install_dir);
  auto signed_manifest =
      fetch_manifest(settings.http_base, kProduct, settings.channel, current, settings.fetch_limits);
  if (!signed_manifest) return err(signed_manifest.error().display());

  const TrustStore store = TrustStore::parse(settings.update_pubkeys);
  auto manifest = store.verify(*signed_manifest);
  if (!manifest) {
    const std::string text = manifest.error().display();
    logger_of(settings).error("update manifest rejected: {}", text);
    return err(text);
  }
  // Before the decision: a manifest for another channel still carries valid next keys.
  store_rotation(settings, store, *manifest);

  auto decision =
      decide(*manifest, kProduct, settings.channel, current, settings.machine_id, settings.host_name);
  if (!decision) return err(decision.error().display());
  // Only an Update decision reaches the dereference below; the other kinds end here as success
  // without an offer.
  if (decision->kind != Decision::Kind::Update) return UpdateNotice{};

  const auto& offered = *decision->manifest;
  auto package = download_to_private_dir(settings, offered);
  if (!package) {
    const std::string text = package.error().display();
    logger_of(settings).error("update package rejected: {}", text);
    return err(text);
  }
  return UpdateNotice{UpdateOffer{offered.version, *package, std::string(utf8::trim(offered.sha256))}};
}

}  // namespace vl_updater
