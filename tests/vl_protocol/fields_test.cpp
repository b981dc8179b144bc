/*
 * Exercises a table-driven JSON reader and writer on small demo types. Specialisations of
 * EnumNames and Record describe the types, and most union cases pass through round(), which reads
 * a variant and writes it back or returns the error text. Accepted input has to come out in one
 * object form whatever form it came in, and refused input has to give an exact message. Records
 * outside a union, and timestamps, go through from_json and to_json directly.
 */
#include "vl_protocol/fields.hpp"

#include <gtest/gtest.h>

// A small vocabulary exercising every rule of the field tables.
namespace demo {

enum class Color { Red, Green, Other };
enum class Shape { Square, Round };

struct Point {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

struct Ping {
  std::uint64_t n = 0;
};

// The members differ in how they may be absent and in their range: small and delta are required
// and checked against their own width, so 256 and 2147483648 are refused and not cut to fit.
struct Probe {
  std::uint8_t small = 0;
  std::int32_t delta = 0;
  bool flag = true;                 // defaulted to true
  std::optional<std::string> note;  // optional, null when none
  std::vector<Point> points;        // omitted when empty
  std::optional<std::string> tail;  // optional only in the object form
};

struct Empty {};

struct Painted {
  Color color = Color::Red;
  Shape shape = Shape::Square;
  vl_protocol::Uuid id;
  vl_protocol::Bytes data;
};

}  // namespace demo

namespace vl_protocol::fields {

template <>
struct EnumNames<demo::Color> {
  // No enumerator is named here, so a text is tied to its value by position alone: index 1 is
  // "Green" and also Color::Green. Reordering either list without the other would swap meanings
  // silently.
  static constexpr std::string_view names[] = {"Red", "Green", "Other"};
  // An unknown name is read as this value, so "Purple" becomes Other and is written back as
  // "Other". Shape declares no fallback, and there "round" is an error that lists the known names.
  static constexpr demo::Color fallback = demo::Color::Other;
};
template <>
struct EnumNames<demo::Shape> {
  static constexpr std::string_view names[] = {"Square", "Round"};
};
template <>
struct Record<demo::Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto fields = std::make_tuple(req("x", &demo::Point::x), req("y", &demo::Point::y));
};
template <>
struct Record<demo::Ping> {
  static constexpr std::string_view name = "Ping";
  static constexpr auto fields = std::make_tuple(req("n", &demo::Ping::n));
};
template <>
struct Record<demo::Probe> {
  static constexpr std::string_view name = "Probe";
  // The order of the entries is the order of the written members and also the positions of the
  // array form: ["Probe",1,2,false,null,[],null] fills small, delta, flag, note, points and tail
  // in turn. Moving an entry therefore changes both. An object may leave tail out, but an array
  // has to hold it, so the same array without its last null fails with length 5.
  static constexpr auto fields = std::make_tuple(
      req("small", &demo::Probe::small), req("delta", &demo::Probe::delta), def("flag", &demo::Probe::flag),
      opt("note", &demo::Probe::note), def("points", &demo::Probe::points, Write::OmitEmpty),
      field<codec_for<std::optional<std::string>>>("tail", &demo::Probe::tail, Read::OptionalInObject,
                                                   Write::NullWhenNone));
};
template <>
struct Record<demo::Empty> {
  static constexpr std::string_view name = "Empty";
  // With no fields, an object may still carry unknown members, which are skipped, but an array may
  // hold nothing after the tag: ["Empty",1] is refused.
  static constexpr auto fields = std::tuple<>{};
};
template <>
struct Record<demo::Painted> {
  static constexpr std::string_view name = "Painted";
  static constexpr auto fields =
      std::make_tuple(req("color", &demo::Painted::color), req("shape", &demo::Painted::shape),
                      req("id", &demo::Painted::id), req("data", &demo::Painted::data));
};

namespace {

using Demo = std::variant<demo::Ping, demo::Probe, demo::Empty, demo::Painted>;

std::string written(const Demo& m) {
  std::string out;
  write_union(out, m);
  return out;
}

// Reads and writes back, or gives the error text.
std::string round(std::string_view text) {
  auto r = read_union<Demo>(text, "Demo");
  return r ? written(*r) : "error: " + r.error();
}

// An object may hold its tag anywhere, while an array has it first; the writer puts it first in
// either case. Unknown members are skipped even when repeated, like the two called "extra". A
// Probe without flag keeps the member's initial true, a missing note is written as null, and empty
// points are not written at all.
TEST(FieldTables, ReadsBothFormsAndWritesTheObjectForm) {
  struct Case {
    std::string in, out;
  };
  // The Painted cases show other accepted spellings: an enum may be a map with one key whose value
  // is null or an empty object, and a UUID may have braces, capitals or no hyphens. The output has
  // the plain name and the lower-case hyphenated UUID.
  const Case cases[] = {
      {R"({"type":"Ping","n":7})", R"({"type":"Ping","n":7})"},
      {R"({"n":7,"type":"Ping"})", R"({"type":"Ping","n":7})"},
      {R"( {"type":"Ping","n":7,"extra":[1,{"a":null}],"extra":2} )", R"({"type":"Ping","n":7})"},
      {R"(["Ping",7])", R"({"type":"Ping","n":7})"},
      {R"({"type":"Empty","x":1})", R"({"type":"Empty"})"},
      {R"(["Empty"])", R"({"type":"Empty"})"},
      {R"({"type":"Probe","small":255,"delta":-2147483648})",
       R"({"type":"Probe","small":255,"delta":-2147483648,"flag":true,"note":null,"tail":null})"},
      {R"({"type":"Probe","small":1,"delta":2,"flag":false,"note":"a","points":[{"y":2,"x":1},[3,4]],"tail":"t"})",
       R"({"type":"Probe","small":1,"delta":2,"flag":false,"note":"a","points":[{"x":1,"y":2},{"x":3,"y":4}],"tail":"t"})"},
      {R"(["Probe",1,2,false,null,[],null])",
       R"({"type":"Probe","small":1,"delta":2,"flag":false,"note":null,"tail":null})"},
      {R"({"type":"Painted","color":{"Green":null},"shape":{"Round":{}},"id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","data":"aGk="})",
       R"({"type":"Painted","color":"Green","shape":"Round","id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":"aGk="})"},
      {R"({"type":"Painted","color":"Purple","shape":"Square","id":"67e5504410b1426f9247bb680e5fe0c8","data":""})",
       R"({"type":"Painted","color":"Other","shape":"Square","id":"67e55044-10b1-426f-9247-bb680e5fe0c8","data":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round(c.in), c.out) << c.in;
}

// Errors of syntax and of the tag carry a line and column, while errors in the fields of a variant
// that is already chosen carry none. A reader that gained or lost positions in either group would
// fail here.
TEST(FieldTables, FailsWithTheReadersTexts) {
  struct Case {
    std::string in, error;
  };
  // Columns count from 1: in {"type":"ping","n":1} the tag's closing quote is the 14th character.
  // Lengths in the array form leave out the tag, so ["Ping"] has length 0 and ["Ping",7,8] has
  // length 2. The names in the unknown variant message follow the order of the alternatives in
  // Demo. An integer of 2^64 no longer fits u64 and is reported as a floating point value.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected internally tagged enum Demo at line 1 column 4"},
      {R"("Ping")", "invalid type: string \"Ping\", expected internally tagged enum Demo at line 1 column 6"},
      {R"({"n":1})", "missing field `type` at line 1 column 7"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":"Ping","type":"Ping","n":1})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":"ping","n":1})",
       "unknown variant `ping`, expected one of `Ping`, `Probe`, `Empty`, `Painted` at line 1 column 14"},
      // An unknown tag fails before later syntax is seen.
      {R"({"type":"nope",})",
       "unknown variant `nope`, expected one of `Ping`, `Probe`, `Empty`, `Painted` at line 1 column 14"},
      {R"({"type":"Ping"})", "missing field `n`"},
      {R"({"type":"Ping","n":1,"n":2})", "duplicate field `n`"},
      {R"({"type":"Ping","n":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"Ping","n":7.0})", "invalid type: floating point `7.0`, expected u64"},
      {R"({"type":"Ping","n":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"type":"Ping","n":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"(["Ping"])", "invalid length 0, expected struct variant Demo::Ping with 1 element"},
      {R"(["Ping",7,8])", "invalid length 2, expected 1 element in sequence"},
      {R"(["Empty",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"Ping","n":7}x)", "trailing characters at line 1 column 22"},
      // The variant's own errors come before trailing text.
      {R"({"type":"Ping"} x)", "missing field `n`"},
      {R"({"type":"Probe","small":256,"delta":0})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"Probe","small":0,"delta":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"Probe","small":0,"delta":0,"flag":null})", "invalid type: null, expected a boolean"},
      {R"(["Probe",1,2,false,null,[]])",
       "invalid length 5, expected struct variant Demo::Probe with 6 elements"},
      {R"({"type":"Probe","small":0,"delta":0,"points":[{"x":1}]})", "missing field `y`"},
      {R"({"type":"Probe","small":0,"delta":0,"points":[[1]]})",
       "invalid length 1, expected struct Point with 2 elements"},
      {R"({"type":"Probe","small":0,"delta":0,"points":[[1,2,3]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"Probe","small":0,"delta":0,"points":[5]})",
       "invalid type: integer `5`, expected struct Point"},
      {R"({"type":"Probe","small":0,"delta":0,"points":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"Painted","color":"Red","shape":"round","id":"67e5504410b1426f9247bb680e5fe0c8","data":""})",
       "unknown variant `round`, expected one of `Square`, `Round`"},
      {R"({"type":"Painted","color":{},"shape":"Round","id":"67e5504410b1426f9247bb680e5fe0c8","data":""})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"Painted","color":{"Red":1},"shape":"Round","id":"67e5504410b1426f9247bb680e5fe0c8","data":""})",
       "invalid type: integer `1`, expected unit"},
      {R"({"type":"Painted","color":4,"shape":"Round","id":"67e5504410b1426f9247bb680e5fe0c8","data":""})",
       "invalid type: integer `4`, expected string or map"},
      {R"({"type":"Painted","color":"Red","shape":"Round","id":"67e5504410b1426f9247bb680e5fe0c8","data":"Zg"})",
       "Invalid padding"},
  };
  for (const auto& c : cases) EXPECT_EQ(round(c.in), "error: " + c.error) << c.in;
}

TEST(FieldTables, NestingLimitCountsTheMessageItself) {
  // The enclosing object is one level by itself, so 126 arrays make 127 levels and pass, while 127
  // arrays make 128 and fail. The arrays sit in an unknown member, which shows that skipped values
  // count towards the limit too.
  const std::string deep126 = std::string(126, '[') + std::string(126, ']');
  EXPECT_EQ(round(R"({"type":"Ping","n":1,"x":)" + deep126 + "}"), R"({"type":"Ping","n":1})");
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  EXPECT_NE(round(R"({"type":"Ping","n":1,"x":)" + deep127 + "}").find("recursion limit exceeded"),
            std::string::npos);
}

// Without a union there is no tag, so the array form starts with the first field and type errors
// name the struct.
TEST(FieldTables, StandaloneRecords) {
  EXPECT_EQ(to_json(demo::Point{3, 4}), R"({"x":3,"y":4})");
  auto p = from_json<demo::Point>(R"([3,4])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->y, 4u);
  // A repeated known field is an error, whereas repeated unknown members are ignored.
  EXPECT_EQ(from_json<demo::Point>(R"({"x":1,"y":2,"x":3})").error(), "duplicate field `x`");
  EXPECT_EQ(from_json<demo::Point>(R"("p")").error(), "invalid type: string \"p\", expected struct Point");
}

}  // namespace
}  // namespace vl_protocol::fields

namespace vl_protocol::fields {
namespace {

// The two members take different codecs: at uses the default one for its type, and seen names a
// lenient one, so a single record covers both ways of reading a time.
struct Stamped {
  time::Timestamp at;
  std::optional<time::Timestamp> seen;
};

}  // namespace

// The unnamed namespace is closed before this and opened again after it, because a template can't
// be specialised from inside a namespace nested in its own.
template <>
struct Record<Stamped> {
  static constexpr std::string_view name = "Stamped";
  static constexpr auto fields =
      std::make_tuple(req("at", &Stamped::at),
                      field<OptionalCodec<LenientTimeCodec>>("seen", &Stamped::seen, Read::Optional));
};

namespace {

TEST(FieldTables, TimesAreWrittenInUtcAndReadStrictlyOrLeniently) {
  // 03:04:05.5 at +02:00 is 01:04:05.5 in UTC, written with three fraction digits; a whole second
  // gets no fraction. The lenient member accepts one-digit months, days and hours, a space in
  // place of T, and "utc" in lower case.
  auto s = from_json<Stamped>(R"({"at":"2024-01-02T03:04:05.5+02:00","seen":"2024-1-2 3:04:05 utc"})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(to_json(*s), R"({"at":"2024-01-02T01:04:05.500Z","seen":"2024-01-02T03:04:05Z"})");
  // The one-digit month that seen accepts is refused in at.
  EXPECT_FALSE(from_json<Stamped>(R"({"at":"2024-1-02T03:04:05Z"})"));
  // Lenient reading still has to use up the whole text, so the stray x after the zone is an error.
  EXPECT_EQ(from_json<Stamped>(R"({"at":"2024-01-02T03:04:05Z","seen":"2024-01-02T03:04:05Z x"})").error(),
            "trailing input");
  EXPECT_EQ(from_json<Stamped>(R"({"at":"2024-01-02T03:04:05Z","seen":5})").error(),
            "invalid type: integer `5`, expected an RFC 3339 formatted date and time string");
}

}  // namespace
}  // namespace vl_protocol::fields
