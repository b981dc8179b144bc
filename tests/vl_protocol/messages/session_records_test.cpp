/*
 * Checks the JSON form of the records and enumerations that session messages carry: the exact text
 * written, the inputs accepted and the error text for the rest. Most cases run a text through
 * reread, which parses it, reads it as the type and writes it back with written. Success and
 * failure therefore both come out as one string that a table can compare. The enumeration tests
 * also tie each member's number to its name. No state is shared between tests.
 */
#include "vl_protocol/messages/session_records.hpp"

#include <gtest/gtest.h>

namespace vl_protocol::messages::records {
namespace {

// Starts from an empty string because serialize adds to the string it is given. The same helper
// works for records and enumerations, since the overload is chosen by the type of the value.
template <class T>
std::string written(const T& value) {
  std::string out;
  serialize(out, value);
  return out;
}

// Parses `text` and reads it as T; gives the value written back, or the error text.
template <class T>
std::string reread(std::string_view text) {
  auto v = json::parse(text);
  // Broken JSON gets a prefix of its own. The failure tables expect "error: ", so a typing mistake
  // in a test input cannot pass for a refusal by the reader.
  if (!v) return "syntax: " + v.error().display();
  auto r = deserialize<T>(*v);
  // Writing the value back gives its normal form, with fields in order, unknown keys gone and
  // defaults filled in. One comparison thus checks both what was read and how it is written.
  return r ? written(*r) : "error: " + r.error();
}

// Takes whole seconds from the text and the fraction as a number. The fraction tests can then pick
// exact nanoseconds without depending on how a fraction is parsed.
time::Timestamp at(std::string_view text, std::uint32_t nanos = 0) {
  auto t = time::parse_rfc3339_strict(text);
  EXPECT_TRUE(t) << text;
  return {t->seconds, nanos};
}

TEST(SessionRecords, RecordsAreWrittenWithEveryFieldInOrder) {
  // Bytes are written as base64: the three bytes ff d8 ff fill exactly four symbols, "/9j/", so no
  // padding follows.
  EXPECT_EQ(written(Tile{1, 2, 3, 4, {0xff, 0xd8, 0xff}}), R"({"x":1,"y":2,"w":3,"h":4,"jpeg":"/9j/"})");
  // Zeros and empty bytes are written too; a default value is no reason to leave a field out.
  EXPECT_EQ(written(Tile{}), R"({"x":0,"y":0,"w":0,"h":0,"jpeg":""})");
  // 4294967295 is the largest value of an unsigned 32-bit field.
  EXPECT_EQ(written(MonitorRect{1920, 0, 1280, 4294967295u}),
            R"({"x":1920,"y":0,"width":1280,"height":4294967295})");
  // The size is the largest unsigned 64-bit number and must keep all its digits, which a detour
  // through a double would lose. A missing time is written as null rather than dropped.
  EXPECT_EQ(written(FileEntry{"a \"b\"\n", true, 18446744073709551615u, std::nullopt}),
            R"({"name":"a \"b\"\n","isDir":true,"size":18446744073709551615,"modified":null})");
}

TEST(SessionRecords, ModifiedTimesUseTheShortestExactFraction) {
  struct Case {
    std::uint32_t nanos;
    std::string text;
  };
  // The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing. A quarter
  // second is therefore .250 and not .25, 123'456'000 nanoseconds need six digits, and a single
  // nanosecond needs all nine.
  const Case cases[] = {
      {0, "2024-03-05T14:07:09Z"},
      {250'000'000, "2024-03-05T14:07:09.250Z"},
      {123'456'000, "2024-03-05T14:07:09.123456Z"},
      {1, "2024-03-05T14:07:09.000000001Z"},
      {999'999'999, "2024-03-05T14:07:09.999999999Z"},
  };
  for (const auto& c : cases) {
    const FileEntry e{"f", false, 1, at("2024-03-05T14:07:09Z", c.nanos)};
    const std::string text = written(e);
    EXPECT_EQ(text, R"({"name":"f","isDir":false,"size":1,"modified":")" + c.text + "\"}");
    // Reading the text and writing it again must give the same text, so the fraction is neither
    // rounded nor cut on the way in.
    EXPECT_EQ(reread<FileEntry>(text), text);
  }
}

TEST(SessionRecords, ModifiedIsReadLenientlyAndWrittenBackInUtc) {
  struct Case {
    std::string in, out;
  };
  // Local time minus offset gives UTC: 03:04:05+02:00 becomes 01:04:05Z. The last case uses the
  // Unicode minus sign U+2212, so -01:30 adds an hour and a half and gives 04:34:05Z. Its literal
  // is split after \x92 because a hex escape would otherwise take in the digits 01 that follow.
  // Other cases cover a blank for the T, lower-case letters, "UTC" for Z and numbers without
  // leading zeros.
  const Case cases[] = {
      {"2024-01-02 03:04:05+02:00", "2024-01-02T01:04:05Z"},
      {"2024-01-02T03:04:05+0200", "2024-01-02T01:04:05Z"},
      {"2024-01-02T03:04:05 UTC", "2024-01-02T03:04:05Z"},
      {"2024-01-02t03:04:05z", "2024-01-02T03:04:05Z"},
      {"2024-01-02 03:04:05 UTC", "2024-01-02T03:04:05Z"},
      {"2024-1-2T3:4:5.5Z", "2024-01-02T03:04:05.500Z"},
      {"2024-01-02T03:04:05\xE2\x88\x92"
       "01:30",
       "2024-01-02T04:34:05Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reread<FileEntry>(R"({"name":"f","isDir":false,"size":0,"modified":")" + c.in + "\"}"),
              R"({"name":"f","isDir":false,"size":0,"modified":")" + c.out + "\"}")
        << c.in;
  }
}

TEST(SessionRecords, ReadsObjectsInAnyOrderWithExtraKeysAndArrays) {
  struct Case {
    std::string in, out;
  };
  // The one normal form that the four inputs below must all come back as.
  const std::string entry = R"({"name":"d","isDir":true,"size":7,"modified":null})";
  // Key order does not matter, and a missing "modified" reads as null. Names are case-sensitive:
  // "Name" is just an unknown key, so its integer value causes no type error. The array form gives
  // the values by position.
  const Case cases[] = {
      {R"({"modified":null,"size":7,"isDir":true,"name":"d"})", entry},
      {R"({"name":"d","isDir":true,"size":7})", entry},
      {R"({"name":"d","Name":1,"isDir":true,"size":7,"x":[{"y":null}]})", entry},
      {R"(["d",true,7,null])", entry},
  };
  for (const auto& c : cases) EXPECT_EQ(reread<FileEntry>(c.in), c.out) << c.in;
  EXPECT_EQ(reread<Tile>(R"([1,2,3,4,""])"), R"({"x":1,"y":2,"w":3,"h":4,"jpeg":""})");
  EXPECT_EQ(reread<MonitorRect>(R"({"height":4,"width":3,"y":2,"x":1})"),
            R"({"x":1,"y":2,"width":3,"height":4})");
}

TEST(SessionRecords, RecordReadFailures) {
  struct Case {
    std::string in, error;
  };
  // A repeated key fails even when both values agree. "modified" may be missing from an object but
  // not from an array, where three values are one too few. Arrays that are too short and too long
  // have different texts. For numbers, -1 is a bad value while 1.5 is a bad type. A time can fail
  // in three ways: text left over, a day that does not exist such as February 30, or an early end.
  const Case file_cases[] = {
      {R"({"name":"d","isDir":true,"size":7,"size":7})", "duplicate field `size`"},
      {R"({"isDir":true})", "missing field `name`"},
      {R"({"name":"d","size":7})", "missing field `isDir`"},
      {R"(["d",true,7])", "invalid length 3, expected struct FileEntry with 4 elements"},
      {R"(["d",true,7,null,1])", "invalid length 5, expected 4 elements in sequence"},
      {R"("d")", "invalid type: string \"d\", expected struct FileEntry"},
      {R"({"name":"d","isDir":1,"size":7})", "invalid type: integer `1`, expected a boolean"},
      {R"({"name":null,"isDir":true,"size":7})", "invalid type: null, expected a string"},
      {R"({"name":"d","isDir":true,"size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"name":"d","isDir":true,"size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"name":"d","isDir":true,"size":7,"modified":5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"name":"d","isDir":true,"size":7,"modified":"2024-01-02T03:04:05Z x"})", "trailing input"},
      {R"({"name":"d","isDir":true,"size":7,"modified":"2024-02-30T03:04:05Z"})", "input is out of range"},
      {R"({"name":"d","isDir":true,"size":7,"modified":"2024-01-02T03:04"})", "premature end of input"},
  };
  for (const auto& c : file_cases) EXPECT_EQ(reread<FileEntry>(c.in), "error: " + c.error) << c.in;

  // 4294967296 is one more than 32 bits can hold. "/9j" is one symbol short of a full base64 group
  // and has no "=" to make up for it, so decoding fails on the padding.
  const Case tile_cases[] = {
      {R"([1,2,3,4])", "invalid length 4, expected struct Tile with 5 elements"},
      {R"([1,2,3,4,"",6])", "invalid length 6, expected 5 elements in sequence"},
      {R"({"x":4294967296,"y":0,"w":0,"h":0,"jpeg":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"x":0,"y":0,"w":0,"h":0,"jpeg":"/9j"})", "Invalid padding"},
      {R"({"x":0,"y":0,"w":0,"h":0,"jpeg":5})", "invalid type: integer `5`, expected a string"},
      {"null", "invalid type: null, expected struct Tile"},
  };
  for (const auto& c : tile_cases) EXPECT_EQ(reread<Tile>(c.in), "error: " + c.error) << c.in;
  EXPECT_EQ(reread<MonitorRect>("[1,2,3]"),
            "error: invalid length 3, expected struct MonitorRect with 4 elements");
}

TEST(SessionRecords, MembersReadFromNamesAndOneKeyMaps) {
  struct Case {
    std::string in, out;
  };
  // A member is accepted as a plain string or as a map with the name as its single key and null or
  // {} as the value. Any other value fails, and so does a map with no key or with two. Names must
  // match in case.
  const Case input_cases[] = {
      {R"("Key")", R"("Key")"},
      {R"({"Key":null})", R"("Key")"},
      {R"({"Key":{}})", R"("Key")"},
      {R"("mousemove")",
       "error: unknown variant `mousemove`, expected one of `MouseMove`, `MouseDown`, `MouseUp`, `Wheel`, "
       "`Key`"},
      {R"({"Key":1})", "error: invalid type: integer `1`, expected unit"},
      {R"({"Key":{"a":1}})", "error: invalid type: map, expected unit"},
      {R"({})", "error: invalid value: map, expected map with a single key"},
      {R"({"Key":null,"Wheel":null})", "error: invalid value: map, expected map with a single key"},
      {"4", "error: invalid type: integer `4`, expected string or map"},
      {"null", "error: invalid type: null, expected string or map"},
      // The name is resolved before the value is checked.
      {R"({"Nope":5})",
       "error: unknown variant `Nope`, expected one of `MouseMove`, `MouseDown`, `MouseUp`, `Wheel`, `Key`"},
  };
  for (const auto& c : input_cases) EXPECT_EQ(reread<InputKind>(c.in), c.out) << c.in;

  // Unlike the other enumerations here, CursorKind turns an unknown name into Other, and "ibeam"
  // counts as unknown because of its case. Only the name is forgiven: {"Crosshair":5} still fails,
  // since the value must be empty.
  const Case cursor_cases[] = {
      {R"("Crosshair")", R"("Other")"},
      {R"({"Crosshair":null})", R"("Other")"},
      {R"("Other")", R"("Other")"},
      {R"("IBeam")", R"("IBeam")"},
      {R"("ibeam")", R"("Other")"},
      {R"({"Crosshair":5})", "error: invalid type: integer `5`, expected unit"},
      {"5", "error: invalid type: integer `5`, expected string or map"},
  };
  for (const auto& c : cursor_cases) EXPECT_EQ(reread<CursorKind>(c.in), c.out) << c.in;

  EXPECT_EQ(reread<Shell>(R"("bash")"),
            "error: unknown variant `bash`, expected one of `Cmd`, `PowerShell`, `Sh`");
  EXPECT_EQ(reread<WuMode>(R"("scan")"),
            "error: unknown variant `scan`, expected one of `Scan`, `Download`, `Install`");
  // "Other" has no special meaning outside CursorKind; here it is refused like any unknown name.
  EXPECT_EQ(reread<SoftwareOp>(R"("Other")"),
            "error: unknown variant `Other`, expected one of `List`, `Upgradable`, `Upgrade`, `UpgradeAll`, "
            "`Uninstall`");
  // Only the two ends of this long list are compared. The names in between are covered by the
  // round trip test below.
  const std::string quick = reread<QuickAction>(R"("Other")");
  EXPECT_TRUE(quick.starts_with(
      "error: unknown variant `Other`, expected one of `MinimizeWindow`, `MaximizeWindow`, "))
      << quick;
  EXPECT_TRUE(quick.ends_with(", `NavRecents`, `NavNotifications`")) << quick;
}

// Every member written and read back is the same member, and its written name is its table name.
template <class E>
void expect_every_member_round_trips(std::initializer_list<std::string_view> names) {
  // The position in the list is cast to the enumeration, so names must be given in order of value,
  // starting at 0 and without gaps. A name in the wrong place fails the text comparison.
  std::size_t i = 0;
  for (auto name : names) {
    const auto e = static_cast<E>(i++);
    const std::string text = written(e);
    EXPECT_EQ(text, "\"" + std::string(name) + "\"");
    auto back = deserialize<E>(*json::parse(text));
    // Ends this helper before the dereference below. The ASSERT macros return without a value, so
    // the function has to stay void.
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, e) << text;
  }
}

TEST(SessionRecords, EveryMemberRoundTripsUnderItsName) {
  expect_every_member_round_trips<InputKind>({"MouseMove", "MouseDown", "MouseUp", "Wheel", "Key"});
  // Other is a member with a name of its own, so it passes the round trip like the rest, although
  // unknown names are read as it too.
  expect_every_member_round_trips<CursorKind>({"Arrow", "IBeam", "Wait", "AppStarting", "Cross", "Hand",
                                               "SizeNS", "SizeWE", "SizeNWSE", "SizeNESW", "SizeAll", "No",
                                               "Help", "UpArrow", "Pen", "Hidden", "Other"});
  expect_every_member_round_trips<Shell>({"Cmd", "PowerShell", "Sh"});
  expect_every_member_round_trips<WuMode>({"Scan", "Download", "Install"});
  expect_every_member_round_trips<SoftwareOp>({"List", "Upgradable", "Upgrade", "UpgradeAll", "Uninstall"});
  expect_every_member_round_trips<QuickAction>({"MinimizeWindow",
                                                "MaximizeWindow",
                                                "RestoreWindow",
                                                "CloseWindow",
                                                "SnapLeft",
                                                "SnapRight",
                                                "MoveToNextMonitor",
                                                "ShowDesktop",
                                                "SwitchWindow",
                                                "TaskView",
                                                "OpenTaskManager",
                                                "OpenExplorer",
                                                "OpenSettings",
                                                "OpenControlPanel",
                                                "OpenDeviceManager",
                                                "OpenNetworkSettings",
                                                "OpenAppsSettings",
                                                "OpenWindowsUpdate",
                                                "OpenPrinters",
                                                "OpenRun",
                                                "OpenRegistryEditor",
                                                "OpenEventViewer",
                                                "OpenServices",
                                                "OpenDiskManagement",
                                                "OpenSystemInfo",
                                                "OpenResourceMonitor",
                                                "OpenCommandPrompt",
                                                "OpenPowerShell",
                                                "OpenSoundSettings",
                                                "OpenDisplaySettings",
                                                "OpenStorageSettings",
                                                "OpenStartupApps",
                                                "OpenTroubleshoot",
                                                "OpenBluetoothSettings",
                                                "LockScreen",
                                                "ScreenSnip",
                                                "NotificationCenter",
                                                "QuickSettings",
                                                "RestartGraphicsDriver",
                                                "NavBack",
                                                "NavHome",
                                                "NavRecents",
                                                "NavNotifications"});
}

TEST(SessionRecords, AuditValuesAndTextForms) {
  // The value form is a JSON string holding the bare member name, the same name that the
  // serialized form uses.
  EXPECT_EQ(to_value(QuickAction::RestartGraphicsDriver), json::Value::from_string("RestartGraphicsDriver"));
  // Casting from a number pins the position: RestartGraphicsDriver must stay at 38 and
  // OpenTaskManager at 10. Inserting a member ahead of them breaks this. fmt gives the name
  // without quotes.
  EXPECT_EQ(fmt(static_cast<QuickAction>(38)), "RestartGraphicsDriver");
  EXPECT_EQ(fmt(static_cast<QuickAction>(10)), "OpenTaskManager");
  EXPECT_EQ(to_value(Shell::PowerShell), json::Value::from_string("PowerShell"));
  EXPECT_EQ(to_value(WuMode::Install), json::Value::from_string("Install"));
  EXPECT_EQ(fmt(WuMode::Download), "Download");
}

}  // namespace
}  // namespace vl_protocol::messages::records
