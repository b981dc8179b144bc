// The direct reader of both channels against the tree reader it stands in for:
// every message kind, whole and mangled, must give the same message or the
// same error text.
#include <gtest/gtest.h>

#include <functional>

#include "samples.hpp"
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

}  // namespace
}  // namespace vl_protocol::messages
