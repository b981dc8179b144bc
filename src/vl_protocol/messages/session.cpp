#include "vl_protocol/messages/session.hpp"

namespace vl_protocol::messages {

namespace {

// Room for everything but the byte fields: tags, keys, numbers and short texts.
constexpr std::size_t kMessageSlack = 256;
// Room for one tile's keys and numbers around its JPEG text.
constexpr std::size_t kTileSlack = 64;

constexpr std::size_t base64_size(std::size_t n) {
  return (n + 2) / 3 * 4;
}

// The size that screen frames, tunnel data and file chunks will take, so that
// they are written into the buffer without growing it step by step.
struct SizeHint {
  std::size_t operator()(const ScreenFrame& m) const {
    std::size_t n = kMessageSlack;
    for (const auto& tile : m.tiles) n += kTileSlack + base64_size(tile.jpeg.size());
    return n;
  }
  std::size_t operator()(const TunnelData& m) const { return kMessageSlack + base64_size(m.data.size()); }
  std::size_t operator()(const FileChunk& m) const { return kMessageSlack + base64_size(m.data.size()); }
  std::size_t operator()(const FileUpload& m) const {
    return kMessageSlack + m.path.size() + base64_size(m.data.size());
  }
  std::size_t operator()(const auto&) const { return 0; }
};

}  // namespace

void SessionMsg::serialize(std::string& out) const {
  if (const std::size_t hint = std::visit(SizeHint{}, msg); hint > 0) out.reserve(out.size() + hint);
  fields::write_union(out, msg);
}

Result<SessionMsg> SessionMsg::deserialize(std::string_view text) {
  auto v = fields::read_union_direct<Variant>(text, "SessionMsg");
  if (!v) return err(std::move(v).error());
  return SessionMsg(std::move(v).value());
}

}  // namespace vl_protocol::messages
