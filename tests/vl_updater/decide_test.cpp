// The update decision, the rollout bucket, the allow-list and the version file.
#include "vl_updater/decide.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

using vl_protocol::manifest::UpdateManifest;
using vl_updater::decide;
using vl_updater::Decision;
using vl_updater::UpdateError;
using Kind = Decision::Kind;

// The bucket is computed from this text and the version, so changing either moves the expected 47
// and the rollout rows built around it.
constexpr const char* kMachine = "3F2A9C01B7DE";

// Matches the product, channel and platform that the table expects to be accepted, with rollout
// open to everyone. Each row therefore shows the effect of its own change alone.
UpdateManifest base() {
  UpdateManifest m;
  m.product = "agent";
  m.channel = "stable";
  m.version = "1.4.0";
  m.platform = "linux-x64";
  m.package_url = "http://127.0.0.1/agent.zip";
  m.rollout_percent = 100;
  return m;
}

TEST(DecideTest, RolloutBucketOfTheKnownMachine) {
  EXPECT_EQ(vl_updater::rollout_bucket(kMachine, "1.4.0"), 47u);
  // Drawn anew for each version.
  EXPECT_NE(vl_updater::rollout_bucket(kMachine, "1.4.1"), vl_updater::rollout_bucket(kMachine, "1.4.0"));
}

TEST(DecideTest, DecisionTable) {
  // A row changes the base manifest and names the running version and host. With expected empty,
  // decide() must fail with the given error; otherwise error is not looked at. The changes are
  // plain function pointers, so the lambdas cannot capture anything.
  struct Case {
    const char* what;
    void (*change)(UpdateManifest&);
    const char* current;
    const char* host;
    std::optional<Kind> expected;  // none: the error below
    UpdateError error{};
  };
  // A machine takes part when its bucket is below the percentage: 47 < 47 fails, 47 < 48 holds,
  // and 255 lets everyone in. Versions that differ only in build text still count as an update
  // here, whereas an equal version stays UpToDate even when downgrades are allowed.
  const std::vector<Case> cases = {
      {"newer version", [](UpdateManifest&) {}, "1.3.0", "pc", Kind::Update},
      {"other product",
       [](UpdateManifest& m) { m.product = "console"; },
       "1.3.0",
       "pc",
       {},
       UpdateError::mismatch()},
      {"other channel",
       [](UpdateManifest& m) { m.channel = "test"; },
       "1.3.0",
       "pc",
       {},
       UpdateError::mismatch()},
      {"macOS alias",
       [](UpdateManifest& m) { m.platform = "macos"; },
       "1.3.0",
       "pc",
       {},
       UpdateError::mismatch()},
      {"capital L",
       [](UpdateManifest& m) { m.platform = "Linux-x64"; },
       "1.3.0",
       "pc",
       {},
       UpdateError::mismatch()},
      {"allow-list names us",
       [](UpdateManifest& m) {
         // Matches the host " pc " because both sides are trimmed and compared without regard to
         // case. A blank entry, by contrast, does not match a blank host.
         m.machines = {"other", "  PC  "};
       },
       "1.3.0", " pc ", Kind::Update},
      {"allow-list without us", [](UpdateManifest& m) { m.machines = {"other"}; }, "1.3.0", "pc",
       Kind::NotAllowed},
      {"allow-list, blank host", [](UpdateManifest& m) { m.machines = {""}; }, "1.3.0", "  ",
       Kind::NotAllowed},
      {"same version", [](UpdateManifest& m) { m.allow_downgrade = true; }, "1.4.0", "pc", Kind::UpToDate},
      {"same apart from build", [](UpdateManifest& m) { m.version = "1.4.0+b2"; }, "1.4.0+b1", "pc",
       Kind::Update},
      {"older, no downgrade", [](UpdateManifest& m) { m.min_version = "1.0.0"; }, "1.5.0", "pc",
       Kind::UpToDate},
      {"older, downgrade without floor", [](UpdateManifest& m) { m.allow_downgrade = true; }, "1.5.0", "pc",
       Kind::UpToDate},
      {"older, floor met",
       [](UpdateManifest& m) {
         // The floor is compared with the running version, not the offered one: 1.4.0 is at least
         // 1.3.0, so going down to 1.2.0 is allowed.
         m.version = "1.2.0";
         m.allow_downgrade = true;
         m.min_version = "1.3.0";
       },
       "1.4.0", "pc", Kind::Update},
      {"older, floor above us",
       [](UpdateManifest& m) {
         m.version = "1.2.0";
         m.allow_downgrade = true;
         // Now the running 1.4.0 is below the floor of 1.5.0, and the downgrade is held back.
         m.min_version = "1.5.0";
       },
       "1.4.0", "pc", Kind::UpToDate},
      {"older, floor unreadable",
       [](UpdateManifest& m) {
         m.version = "1.2.0";
         m.allow_downgrade = true;
         // An unreadable floor blocks the downgrade without making the decision an error, unlike
         // an unreadable offered or running version.
         m.min_version = "v1.0";
       },
       "1.4.0", "pc", Kind::UpToDate},
      {"pre-release below release", [](UpdateManifest& m) { m.version = "1.4.0-rc.1"; }, "1.4.0", "pc",
       Kind::UpToDate},
      {"offered version with v",
       [](UpdateManifest& m) { m.version = "v1.5.0"; },
       "1.4.0",
       "pc",
       {},
       UpdateError::malformed()},
      {"current version unreadable", [](UpdateManifest&) {}, "1.3", "pc", {}, UpdateError::malformed()},
      {"rollout 47 excludes bucket 47", [](UpdateManifest& m) { m.rollout_percent = 47; }, "1.3.0", "pc",
       Kind::NotInRollout},
      {"rollout 48 includes it", [](UpdateManifest& m) { m.rollout_percent = 48; }, "1.3.0", "pc",
       Kind::Update},
      {"rollout 0", [](UpdateManifest& m) { m.rollout_percent = 0; }, "1.3.0", "pc", Kind::NotInRollout},
      {"rollout 255", [](UpdateManifest& m) { m.rollout_percent = 255; }, "1.3.0", "pc", Kind::Update},
  };
  for (const auto& c : cases) {
    UpdateManifest m = base();
    c.change(m);
    auto d = decide(m, "agent", "stable", c.current, kMachine, c.host);
    if (!c.expected) {
      ASSERT_FALSE(d) << c.what;
      EXPECT_EQ(d.error(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(d) << c.what << ": " << d.error().display();
    EXPECT_EQ(d->kind, *c.expected) << c.what;
    // The manifest is handed on only with Update; the other kinds carry none.
    EXPECT_EQ(d->manifest.has_value(), *c.expected == Kind::Update) << c.what;
    if (d->manifest) {
      EXPECT_EQ(d->manifest->version, m.version) << c.what;
    }
  }
}

TEST(DecideTest, InstalledVersionFile) {
  // 0.1.0 is both the fallback for unreadable text and the lowest version reported, so a readable
  // 0.0.9 is raised to it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n0.2.0\n\n", "0.2.0"}, {"v0.2.0", "0.1.0"}, {"0.2", "0.1.0"},
      {"0.0.9", "0.1.0"},       {"", "0.1.0"},       {"3.0.0-beta+7", "3.0.0-beta+7"},
  };
  for (const auto& [content, expected] : cases) {
    vl_test::TempDir dir;
    vl_test::write_file(dir / "version.txt", content);
    EXPECT_EQ(vl_updater::current_version(dir.path()), expected) << content;
  }
  vl_test::TempDir empty;
  EXPECT_FALSE(vl_updater::installed_version(empty.path()));
  EXPECT_EQ(vl_updater::current_version(std::nullopt), "0.1.0");
  // The folder stops being empty here. installed_version() gives the file's 0.0.9 as it stands;
  // only current_version() applies the minimum.
  vl_test::write_file(empty / "version.txt", "0.0.9");
  EXPECT_EQ(vl_updater::installed_version(empty.path()), "0.0.9");
}

}  // namespace
