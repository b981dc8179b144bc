// One message of every variant of both channels, with their fields set, for the
// tests that go over every kind.
#pragma once

#include <vector>

#include "vl_protocol/messages/control.hpp"
#include "vl_protocol/messages/session.hpp"

namespace vl_protocol::messages::samples {

// Dereferenced without a check, which relies on the literal being a valid UUID text. The session
// tests build their own id from the same text, so ids from either place compare equal.
inline const Uuid kId = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
// The second number counts nanoseconds, so half a second is 500000000 of them. The non-zero
// fraction makes the messages that carry this time cover the fraction as well as the whole
// seconds.
inline const time::Timestamp kAt{1900000000, 500000000};  // 2030-03-17T17:46:40.500Z

// Fields are assigned by name, so their order here need not follow the struct. The result is
// returned by value, which gives each message that nests it an inventory of its own.
inline Inventory full_inventory() {
  Inventory inv;
  inv.os_name = "Debian GNU/Linux";
  inv.os_version = "12";
  inv.kernel = "6.1.0";
  inv.cpu = "Ryzen";
  inv.cores = 16;
  inv.ram_mb = 32768;
  // The outer braces are the list and the inner ones its single entry, whose three values go by
  // position.
  inv.disks = {{"/", 500, 120}};
  inv.uptime_secs = 3600;
  inv.user = "ann";
  inv.local_ips = {"192.168.1.20", "fe80::1"};
  inv.macs = {"AA:BB:CC:DD:EE:FF"};
  inv.pending_reboot = false;
  inv.defender = DefenderStatus{true, true, 2};
  inv.firewall_on = true;
  inv.bitlocker_system = "on";
  inv.last_update_install = "yesterday";
  inv.battery_percent = 80;
  inv.manufacturer = "Maker";
  inv.model = "M1";
  inv.serial = "S1";
  return inv;
}

// Seven texts are matched to the members by position alone. If the members are reordered, the
// texts must be reordered too, because two exchanged texts could still compile.
inline Branding full_branding() {
  return {"P", "C", "#010203", "#0A0B0C", "iVBO", "call us", "https://help.example"};
}

// Used both nested in full_agent and on its own in UpdateStatus, so a change here alters two of
// the samples.
inline ClientUpdateStatus full_status() {
  return {"0.1.0", "0.2.0", "available", "m", "stable", kAt};
}

// Starts from the defaults and changes a single switch, so a comparison shows whether one changed
// switch survives on its own.
inline Features some_features() {
  Features f;
  f.rdp = false;
  return f;
}

// Shared by five control messages. Where such a message has a second byte field, that field holds
// other bytes, as in SubmitCode with {4, 1, 2} and then {7}, so two exchanged byte fields do not
// compare equal.
inline const Bytes kShare = {4, 1, 2};

// Values go by position. Nesting the full inventory and the full update status makes the one entry
// of Agents cover those structs inside a list as well.
inline AgentInfo full_agent() {
  return {"m",    "d",     "linux x86_64", "0.1.0",          true,   true,          kAt, "t",
          "help", "alias", {"a"},          full_inventory(), "test", full_status(), true};
}

// One instance of each variant, in tag-table order, with every field set to a
// value that its write rule writes.
inline std::vector<ControlMsg> every_variant() {
  // Each entry is built as its own variant struct and converted to ControlMsg for the vector.
  // Position carries meaning: a new variant belongs at its place in the tag table, not at the end.
  return {
      RegisterAgent{"m", "d", "0.1.0", "linux x86_64", "tk", full_inventory(), true},
      EnrollAnswer{kId, true},
      EnrollWithCode{"ABCD"},
      BitLockerReport{{{"C:", "FullyEncrypted", "On", {{"i", "p"}}}}},
      InventoryUpdate{full_inventory()},
      ConsentResponse{kId, true, kShare, Bytes{9}, true},
      CodeVerdict{kId, true, Bytes{1}, Bytes{2}},
      HelpRequest{"help"},
      PasskeyBegin{},
      AuthTechPasskey{{"i", "c", "a", "s", "u"}, true, true, true},
      AuthTechCode{"c", "v", true, true, true},
      ListTenants{},
      InviteEnroll{"m", kId},
      AuthTech{"t", true, true, true},
      RequestSession{"m", "r", true, some_features()},
      SubmitCode{kId, kShare, Bytes{7}},
      ListAgents{},
      WakeClient{"m"},
      GetBitLockerKeys{"m"},
      EndSession{kId, EndReason::LockedOut},
      Registered{"S", full_branding(), true, true, "stable", true, true},
      EnrollInvite{kId, "Acme", "HQ", "Ann", kAt, full_branding()},
      Enrolled{"tk", "Acme"},
      EnrollFailed{"no"},
      Unenrolled{"Acme"},
      WakeOnLan{"pc", {"aa:bb:cc:dd:ee:ff"}, {"10.0.0.2"}},
      ConsentRequest{kId, "Ann", "printer", kAt, true, some_features()},
      AuthOk{"Ann"},
      PasskeyChallenge{"ch", "rp"},
      TechSession{"t", kAt},
      Tenants{{{kId, "HQ"}}},
      EnrollResult{"m", true, "ok"},
      TechBranding{full_branding(), "partner"},
      Agents{{full_agent()}},
      SessionPending{kId, "m"},
      HelpRequested{"m", "d", "help"},
      AwaitingCode{kId, kAt, Bytes{1}, kShare},
      CodeRejected{kId, 2, true, kShare},
      CodeAttempt{kId, kShare, Bytes{3}},
      SessionStarted{kId, Bytes{5}, "Ann", "m", true, full_branding()},
      SessionEnded{kId, EndReason::UnattendedUnavailable},
      BitLockerKeys{"m", {{"C:", {"i", "p"}, kAt}}},
      WakeResult{"m", true, "helper", "sent"},
      Error{"bad"},
      TrustPins{{"p"}, {"s"}},
      UpdateClientNow{"m"},
      CheckUpdatesNow{},
      UpdateStatus{"", full_status()},
  };
}

// One message of each variant, in tag-table order, with no field at its default where that matters.
inline std::vector<SessionMsg> one_of_each() {
  // Written as 2024-03-05T14:07:09.250Z: the quarter second is 250'000'000 nanoseconds. It is used
  // for the file in FileListResult, while the folder beside it has no time, so both cases of the
  // optional occur.
  time::Timestamp stamp{1'709'647'629, 250'000'000};
  Features features;
  features.rdp = false;
  // The session tests compare each position with the variant index and check the length of the
  // list, so a new variant goes in at its table position. Several values sit at an edge on
  // purpose: Ping holds the largest 64-bit number, TunnelData the bytes 0 and 255, and some texts
  // hold quotes, a tab, newlines or multi-byte characters that must survive escaping.
  return {
      Ping{18446744073709551615u},
      Pong{7},
      ScreenInfo{3840, 1080, ScreenInfo::kAllMonitors, 2, {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}}},
      ScreenFrame{9, {{0, 0, 64, 64, {0xff, 0xd8, 0xff, 0xe0}}, {64, 0, 64, 64, {}}}},
      FrameAck{8},
      SelectMonitor{1},
      InputEvent{InputKind::Key, -5, 10, 2, -240, 65, true},
      RunCommand{kId, Shell::Sh, "ls -la 'a b'", 600},
      CancelCommand{kId},
      CommandOutput{kId, true, "failed to start: \xE2\x80\x9Cx\xE2\x80\x9D\n"},
      CommandExit{kId, -1, true},
      WindowsUpdateAction{kId, WuMode::Install},
      ControlMode{true},
      CommandPolicy{true, false},
      UnlockCommands{"pa\"ss"},
      UnlockResult{false, 4, false},
      SecureDesktopStatus{true},
      Chat{"user", "hello\tthere"},
      TunnelOpen{3, "10.0.0.5:3389"},
      TunnelOpened{3},
      TunnelData{3, {0, 1, 2, 255}},
      TunnelClose{3, "Too many tunnels."},
      TypeText{"line\nnext"},
      SessionFeatures{features, true},
      Software{kId, SoftwareOp::Uninstall, "Vendor.App", std::nullopt},
      FileList{kId, "desktop:reports"},
      FileListResult{
          kId, "/home/u", {{"d", true, 0, std::nullopt}, {"f.txt", false, 12, stamp}}, std::nullopt},
      FileDownload{kId, "/etc/hostname"},
      FileChunk{kId, 262144, 300000, {1, 2, 3}, false, std::nullopt},
      FileAck{kId, 2097152},
      FileUpload{kId, "/tmp/x", 0, {9, 8, 7}, true},
      FileUploadResult{kId, 3, false, "Offset mismatch."},
      FileCancel{kId},
      ClipboardGet{},
      ClipboardText{"", "Clipboard needs control of the PC."},
      ClipboardSet{"clip"},
      QuickAction{records::QuickAction::RestartGraphicsDriver},
      SetQuality{255, 0},
      CursorShape{CursorKind::IBeam},
      ElevatedAvailable{false, "Commands and software management are turned off for this session."},
      ElevatedChallengeRequest{kId},
      ElevatedChallenge{kId, {1, 2}, {3, 4, 5}, 600000, std::nullopt},
      RunElevated{kId, elevated::ElevatedKind::Uninstall{"{GUID}"}, "body", {7}, {8, 9}, 30},
      ElevatedResult{kId, false, "Administrator commands are only available on Windows."},
  };
}

}  // namespace vl_protocol::messages::samples
