// The direct reader of both channels against the tree reader it stands in for:
// every message kind, whole and mangled, must give the same message or the
// same error text.
#include <gtest/gtest.h>

#include <functional>

#include "samples.hpp"
#include "support/heap_peak.hpp"
#include "vl_protocol/fields.hpp"

namespace vl_protocol::messages {
namespace {

template <class Variant>
void expect_same(std::string_view text, std::string_view union_name) {
  auto tree = fields::read_union<Variant>(text, union_name);
  auto direct = fields::read_union_direct<Variant>(text, union_name);
  ASSERT_EQ(static_cast<bool>(tree), static_cast<bool>(direct))
      << text << "\ntree: " << (tree ? "ok" : tree.error())
      << "\ndirect: " << (direct ? "ok" : direct.error());
  if (tree)
    EXPECT_TRUE(*tree == *direct) << text;
  else
    EXPECT_EQ(tree.error(), direct.error()) << text;
}

// Values put in place of every value of a message: each kind, integers at the
// edges of their widths, broken base64, escaped texts and deep nesting.
std::vector<std::string> replacements() {
  std::vector<std::string> out = {"null",
                                  "true",
                                  "false",
                                  "0",
                                  "-1",
                                  "1.5",
                                  "-0",
                                  "4294967296",
                                  "18446744073709551616",
                                  R"("")",
                                  R"("x")",
                                  "[]",
                                  "{}",
                                  "[1,2]",
                                  R"({"a":1})",
                                  R"("Zg==")",
                                  R"("Zg=")",
                                  R"("Zh==")",
                                  R"("Z===")",
                                  R"("Zm9v\u003d")",
                                  R"("Zm9v\n")",
                                  R"("Zm9v=Zm9v")",
                                  R"("Zm9\u0076")",
                                  R"("AAAAAAAAAAAAAAAAAAAAAAAA*AAA")",
                                  R"("67e55044-10b1-426f-9247-bb680e5fe0c8")",
                                  R"("2030-03-17T17:46:40Z")",
                                  R"("caf\u00e9 \ud83d\ude00")",
                                  R"({"Sh":null})",
                                  R"(["x",[1]])"};
  out.push_back(std::string(126, '[') + std::string(126, ']'));
  return out;
}

// Calls `f` on a copy of `root` changed at every value, member and element of
// the tree under `node` (reached through `path`).
void each_change(const json::Value& root, const std::function<void(const json::Value&)>& f) {
  const auto reps = replacements();
  std::vector<json::Value> parsed;
  for (const auto& r : reps) parsed.push_back(*json::parse(r));
  // Paths as index lists; the walk gives every node's path.
  std::vector<std::vector<std::size_t>> paths;
  std::function<void(const json::Value&, std::vector<std::size_t>&)> walk =
      [&](const json::Value& v, std::vector<std::size_t>& path) {
        paths.push_back(path);
        const std::size_t n = v.is_object() ? v.members.size() : v.items.size();
        for (std::size_t i = 0; i < n; ++i) {
          path.push_back(i);
          walk(v.is_object() ? v.members[i].value : v.items[i], path);
          path.pop_back();
        }
      };
  std::vector<std::size_t> start;
  walk(root, start);
  auto at = [](json::Value& v, const std::vector<std::size_t>& path) -> json::Value& {
    json::Value* node = &v;
    for (std::size_t i : path) node = node->is_object() ? &node->members[i].value : &node->items[i];
    return *node;
  };
  for (const auto& path : paths) {
    if (path.empty()) continue;
    for (const auto& r : parsed) {
      json::Value copy = root;
      at(copy, path) = r;
      f(copy);
    }
    // The node's container without it, and with it twice (a duplicate key in objects).
    std::vector<std::size_t> parent(path.begin(), path.end() - 1);
    const std::size_t i = path.back();
    json::Value without = root;
    json::Value twice = root;
    json::Value& pw = at(without, parent);
    json::Value& pt = at(twice, parent);
    if (pw.is_object()) {
      pw.members.erase(pw.members.begin() + static_cast<std::ptrdiff_t>(i));
      pt.members.insert(pt.members.begin() + static_cast<std::ptrdiff_t>(i), pt.members[i]);
    } else {
      pw.items.erase(pw.items.begin() + static_cast<std::ptrdiff_t>(i));
      pt.items.insert(pt.items.begin() + static_cast<std::ptrdiff_t>(i), pt.items[i]);
    }
    f(without);
    f(twice);
  }
}

// The array form of an object-form message: the tag, then every member's value in order.
json::Value as_array(const json::Value& object) {
  json::Value array = json::Value::array();
  for (const auto& m : object.members) array.items.push_back(m.value);
  return array;
}

template <class Variant>
void check_every_kind(const std::vector<Variant>& messages, std::string_view union_name) {
  for (const auto& msg : messages) {
    std::string text;
    fields::write_union(text, msg);
    const json::Value object = *json::parse(text);
    for (const json::Value& form : {object, as_array(object)}) {
      const std::string whole = json::to_string(form);
      expect_same<Variant>(whole, union_name);
      // Every truncation, and a stray byte at every position.
      constexpr std::string_view kStray = "\"}],:x\\ {[0\xC3\x01";
      for (std::size_t n = 0; n < whole.size(); ++n) {
        expect_same<Variant>(std::string_view(whole).substr(0, n), union_name);
        std::string stray = whole;
        stray[n] = kStray[n % kStray.size()];
        expect_same<Variant>(stray, union_name);
      }
      expect_same<Variant>(whole + " x", union_name);
      expect_same<Variant>(" \n" + json::to_pretty_string(form) + "\t\n", union_name);
      each_change(form, [&](const json::Value& changed) {
        expect_same<Variant>(json::to_string(changed), union_name);
      });
    }
    // The tag last: the tree's way, which the direct reader hands over to.
    json::Value tag_last = object;
    std::rotate(tag_last.members.begin(), tag_last.members.begin() + 1, tag_last.members.end());
    expect_same<Variant>(json::to_string(tag_last), union_name);
  }
}

std::vector<SessionMsg::Variant> session_variants() {
  std::vector<SessionMsg::Variant> out;
  for (auto& m : samples::one_of_each()) out.push_back(std::move(m.msg));
  return out;
}

std::vector<ControlMsg::Variant> control_variants() {
  std::vector<ControlMsg::Variant> out;
  for (auto& m : samples::every_variant()) out.push_back(std::move(m.msg));
  return out;
}

TEST(DirectReader, SessionMessagesReadAsTheTreeReadsThemWholeAndMangled) {
  const auto all = session_variants();
  ASSERT_EQ(all.size(), std::variant_size_v<SessionMsg::Variant>);
  check_every_kind(all, "SessionMsg");
}

TEST(DirectReader, ControlMessagesReadAsTheTreeReadsThemWholeAndMangled) {
  const auto all = control_variants();
  ASSERT_EQ(all.size(), std::variant_size_v<ControlMsg::Variant>);
  check_every_kind(all, "ControlMsg");
}

// Dense lists inside a message run out of the text's budget at the same byte
// as the tree would, even after a reading error earlier in the list.
TEST(DirectReader, TheBudgetRunsOutWhereTheTreesWould) {
  for (std::string_view element : {"[1]", "{}", "[[]]", R"({"x":[1]})"}) {
    std::string text = R"({"type":"ScreenFrame","frameNo":1,"tiles":[)";
    for (int i = 0; i < 60000; ++i) text.append(i ? "," : "").append(element);
    text.append("]}");
    auto tree = fields::read_union<SessionMsg::Variant>(text, "SessionMsg");
    auto direct = fields::read_union_direct<SessionMsg::Variant>(text, "SessionMsg");
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), tree.error());
    EXPECT_TRUE(direct.error().starts_with("too many values for the size of the text")) << element;
  }
}

// Large byte fields decode straight from the text, equal to what was written.
TEST(DirectReader, LargeByteFieldsReadBackEqual) {
  Bytes data(300000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  for (std::size_t cut : {0u, 1u, 2u, 3u}) {
    const FileUpload up{samples::kId, "/tmp/x", 5,
                        Bytes(data.begin(), data.end() - static_cast<std::ptrdiff_t>(cut)), true};
    std::string text;
    SessionMsg(up).serialize(text);
    auto back = SessionMsg::deserialize(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back->get_if<FileUpload>() == up);
  }
}

// `head`, then `unit` as often as fits in about `bytes`, then `tail`.
std::string padded(std::string_view head, std::string_view unit, std::string_view tail, std::size_t bytes) {
  std::string out(head);
  while (out.size() + unit.size() + tail.size() <= bytes) out.append(unit);
  return out.append(tail);
}

// Nesting at its densest (the tree's budget refuses it) and a lighter one it takes.
const std::string kNest = std::string(40, '[') + std::string(40, ']');
const std::string kLight = "[[[[\"" + std::string(60, 'x') + "\"]]]]";

struct Shape {
  const char* name;
  bool control;  // else the session channel
  std::string head, unit, tail;
  const char* verdict;  // the start of the error text, or "" when the message reads
};

// Frames an attacker can shape: members before a late tag, values nested deep
// where the message keeps nothing, lists of small records.
std::vector<Shape> hostile_shapes() {
  const std::string run =
      R"({"type":"RunElevated","commandId":"67e55044-10b1-426f-9247-bb680e5fe0c8","kind":{)";
  const std::string tail = R"(,"body":"b","challenge":"","tag":"","timeoutSeconds":1})";
  const std::string agent =
      R"({"machineId":"m","displayName":"d","os":"o","agentVersion":"v","inSession":false})";
  const char* budget = "too many values for the size of the text";
  return {
      {"late tag after empty members", true, "{", R"("":0,)", R"("type":"CheckUpdatesNow"})", ""},
      {"late tag after dense nesting", false, "{", R"("x":)" + kNest + ",", R"("type":"Ping","n":1})",
       budget},
      {"late tag after nesting", false, "{", R"("x":)" + kLight + ",", R"("type":"Ping","n":1})", ""},
      {"late tag after a broken member", false, "{", R"("x":)" + kLight + ",", R"("n":"1","type":"Ping"})",
       "invalid type: string"},
      {"dense nesting in an unknown member", false, R"({"type":"Ping","n":1,"x":[)", kNest + ",", "[]]}",
       budget},
      {"nesting in an unknown member", false, R"({"type":"Ping","n":1,"x":[)", kLight + ",", "[]]}", ""},
      {"nesting in a number field", false, R"({"type":"Ping","n":[)", kLight + ",", "[]]}",
       "invalid type: sequence, expected u64"},
      {"dense list in an unknown member", false, R"({"type":"Ping","n":1,"x":[)", "1,", "1]}", budget},
      {"enumeration map of many keys", false,
       R"({"type":"RunCommand","commandId":"67e55044-10b1-426f-9247-bb680e5fe0c8","shell":{)",
       R"("Sh":)" + kLight + ",", R"("Cmd":null},"commandText":"x","timeoutSeconds":1})",
       "invalid value: map, expected map with a single key"},
      {"command kind padded", false, run, R"("pad":)" + kLight + ",", R"("kind":"Ps"})" + tail, ""},
      {"command kind array padded", false, run.substr(0, run.size() - 1) + R"(["Ps",)", kLight + ",",
       "[]]" + tail, "invalid length"},
      {"padded agent list", true, R"({"type":"Agents","agents":[)", agent + ",", agent + "]}", ""},
      {"padded agent list broken at its end", true, R"({"type":"Agents","agents":[)", agent + ",",
       R"({"machineId":"m","displayName":"d","os":"o","agentVersion":"v","inSession":0}]})",
       "invalid type: integer `0`, expected a boolean"},
  };
}

template <class Variant>
Result<Variant> read_direct(const std::string& text, bool control) {
  return fields::read_union_direct<Variant>(text, control ? "ControlMsg" : "SessionMsg");
}

template <class Variant>
void check_shape(const Shape& shape, std::size_t bytes) {
  const std::string text = padded(shape.head, shape.unit, shape.tail, bytes);
  const std::string_view union_name = shape.control ? "ControlMsg" : "SessionMsg";
  expect_same<Variant>(text, union_name);
  auto direct = fields::read_union_direct<Variant>(text, union_name);
  if (*shape.verdict == '\0')
    EXPECT_TRUE(direct) << shape.name << ": " << direct.error().substr(0, 200);
  else
    EXPECT_TRUE(!direct && direct.error().starts_with(shape.verdict))
        << shape.name << ": " << (direct ? "read" : direct.error().substr(0, 200));
}

TEST(DirectReader, HostileShapesReadAsTheTreeReadsThem) {
  for (const auto& shape : hostile_shapes()) {
    SCOPED_TRACE(shape.name);
    if (shape.control)
      check_shape<ControlMsg::Variant>(shape, 200'000);
    else
      check_shape<SessionMsg::Variant>(shape, 200'000);
  }
}

// Bytes of element slots the message's lists hold.
std::size_t list_bytes(const Result<ControlMsg::Variant>& msg) {
  if (!msg) return 0;
  const auto* agents = std::get_if<Agents>(&*msg);
  return agents ? agents->agents.capacity() * sizeof(AgentInfo) : 0;
}

// Whatever its shape, a frame costs at most 8 bytes of memory per byte of its
// text beyond the lists of the message it yields.
TEST(DirectReader, NoShapeCostsMoreThanEightBytesPerByteOfText) {
  constexpr std::size_t kBytes = 2 << 20;
  for (const auto& shape : hostile_shapes()) {
    const std::string text = padded(shape.head, shape.unit, shape.tail, kBytes);
    std::size_t kept = 0;
    const auto peak = vl_test::heap_peak_during([&] {
      if (shape.control) {
        auto msg = read_direct<ControlMsg::Variant>(text, true);
        kept = list_bytes(msg);
      } else {
        auto msg = read_direct<SessionMsg::Variant>(text, false);
      }
    });
    if (!peak) GTEST_SKIP() << "this build cannot count heap memory";
    EXPECT_LE(*peak, kept + 8 * text.size()) << shape.name << ": " << *peak / text.size() << " bytes a byte";
  }
}

}  // namespace
}  // namespace vl_protocol::messages
