/*
 * Checks the fixed tables behind quick actions and software commands, and the replies given when
 * the privileged service can't be used. A quick action leads to a key combination, to something to
 * launch, or to neither, and its label is derived from its name. The software script is put
 * together from a fixed preamble, a winget command and common flags, with the package id checked
 * first.
 */
#include "vl_agent/session/quick_actions.hpp"

#include <gtest/gtest.h>

#include "vl_agent/session/elevated.hpp"

namespace {

using vl_agent::net::quick_keys;
using vl_agent::net::quick_label;
using vl_agent::net::quick_launch;
using vl_protocol::messages::SoftwareOp;
using vl_protocol::messages::records::QuickAction;
using Keys = std::vector<std::uint16_t>;

TEST(QuickActions, EveryMemberHasExactlyTheTableEntry) {
  int keys = 0, launches = 0, neither = 0;
  // Walks the enum by number, so the ranges below depend on the order of its members: inserting or
  // moving one shifts them.
  for (int i = 0; i < 43; ++i) {
    const auto a = static_cast<QuickAction>(i);
    const bool k = quick_keys(a).has_value(), l = quick_launch(a).has_value();
    EXPECT_FALSE(k && l) << i;
    // Keys cover 0 to 9, 19 and 34 to 38, which is 10 + 1 + 5 = 16. Launches cover 10 to 33
    // without 19, which is 23. Members 39 to 42 have neither.
    const bool want_keys = i <= 9 || i == 19 || (i >= 34 && i <= 38);
    const bool want_launch = i >= 10 && i <= 33 && i != 19;
    EXPECT_EQ(k, want_keys) << i;
    EXPECT_EQ(l, want_launch) << i;
    keys += k;
    launches += l;
    neither += !k && !l;
  }
  EXPECT_EQ(keys, 16);
  EXPECT_EQ(launches, 23);
  EXPECT_EQ(neither, 4);
}

TEST(QuickActions, SampleRows) {
  // Windows virtual key codes, modifiers first: 0x5B is the Windows key, 0x10 Shift and 0x27 the
  // right arrow.
  EXPECT_EQ(quick_keys(QuickAction::MoveToNextMonitor), (Keys{0x5B, 0x10, 0x27}));
  EXPECT_EQ(quick_keys(QuickAction::RestoreWindow), quick_keys(QuickAction::MinimizeWindow));
  EXPECT_EQ(quick_keys(QuickAction::MinimizeWindow), (Keys{0x5B, 0x28}));
  // Alt and F4: 0x70 is F1, so 0x73 is F4.
  EXPECT_EQ(quick_keys(QuickAction::CloseWindow), (Keys{0x12, 0x73}));
  EXPECT_EQ(quick_keys(QuickAction::RestartGraphicsDriver), (Keys{0x5B, 0x11, 0x10, 0x42}));
  EXPECT_EQ(quick_keys(QuickAction::ScreenSnip), (Keys{0x5B, 0x10, 0x53}));
  EXPECT_EQ(quick_launch(QuickAction::OpenTaskManager), "taskmgr");
  // A settings address rather than a program name, so whatever launches it must be able to open
  // URIs as well as executables.
  EXPECT_EQ(quick_launch(QuickAction::OpenSettings), "ms-settings:");
  EXPECT_EQ(quick_launch(QuickAction::OpenStorageSettings), "ms-settings:storagesense");
  EXPECT_EQ(quick_launch(QuickAction::OpenBluetoothSettings), "ms-settings:bluetooth");
}

TEST(QuickActions, Labels) {
  EXPECT_EQ(quick_label(QuickAction::MinimizeWindow), "minimize window");
  // A space goes before each inner capital, even where a product name is written as one word.
  EXPECT_EQ(quick_label(QuickAction::OpenPowerShell), "open power shell");
  EXPECT_EQ(quick_label(QuickAction::NavBack), "nav back");
  EXPECT_EQ(quick_label(QuickAction::OpenTaskManager), "open task manager");
}

TEST(SoftwareScript, Table) {
  const std::string p(vl_agent::net::kSoftwarePreamble);
  const std::string f = " --accept-source-agreements --disable-interactivity";
  // Pins the length of the preamble, so that an edit to its text fails here although the rows
  // below build on the same constant.
  EXPECT_EQ(p.size(), 190u);
  struct Case {
    SoftwareOp op;
    std::optional<std::string> id;
    std::optional<std::string> script;
  };
  // List, Upgradable and UpgradeAll need no id, and one given to Upgradable is ignored. Upgrade
  // and Uninstall put the id between single quotes, so a missing or empty id, or one with a blank
  // or a quote, gives no script at all; a quote would end the string early.
  const Case cases[] = {
      {SoftwareOp::List, std::nullopt, p + "winget list" + f},
      {SoftwareOp::Upgradable, "ignored id", p + "winget upgrade --include-unknown" + f},
      {SoftwareOp::UpgradeAll, std::nullopt,
       p + "winget upgrade --all --silent --accept-package-agreements" + f},
      {SoftwareOp::Upgrade, "Mozilla.Firefox",
       p + "winget upgrade --id 'Mozilla.Firefox' --exact --silent --accept-package-agreements" + f},
      {SoftwareOp::Uninstall, "7zip.7zip", p + "winget uninstall --id '7zip.7zip' --exact --silent" + f},
      {SoftwareOp::Upgrade, std::nullopt, std::nullopt},
      {SoftwareOp::Uninstall, "bad id", std::nullopt},
      {SoftwareOp::Uninstall, "x'; rm", std::nullopt},
      {SoftwareOp::Upgrade, "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vl_agent::net::software_script(c.op, c.id), c.script)
        << static_cast<int>(c.op) << c.id.value_or("-");
}

TEST(PrivilegedService, RefusesWithFixedTexts) {
  auto set = vl_agent::elevated::sync_set(std::nullopt, "new password");
  // Must stop the test on success, because the next check reads the error.
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(),
            "Administrator commands not available: " + std::string(vl_agent::elevated::kUnavailable));

  // A status request is answered with an ordinary status whose state is "disabled" and whose
  // message says why, not with an error.
  const auto status = vl_agent::sysupdate::request(
      vl_protocol::sysupdate::SysUpdateCmd{vl_protocol::sysupdate::SysUpdateCmd::Status{}});
  EXPECT_EQ(status, (vl_protocol::messages::ClientUpdateStatus{
                        "", std::nullopt, "disabled",
                        "automatic client updates are only available on Windows (Halvenmoor service)", "",
                        std::nullopt}));
}

}  // namespace
