// Reading large and typical messages (goals: at most 1.5 times a simdjson-based
// reader that fills the same records for ScreenFrame and FileUpload, at most 2
// times for RegisterAgent), and base64 decoding against OpenSSL's EVP_DecodeBlock.
// The simdjson reader is a yardstick only: it is not strict and lives here alone.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <simdjson.h>

#include <cstdlib>
#include <random>

#include "samples.hpp"
#include "vl_protocol/b64.hpp"
#include "vl_protocol/messages/control.hpp"
#include "vl_protocol/messages/session.hpp"

namespace {

using vl_bench::full_frame;
using vl_bench::noise;
using vl_bench::registration;
using vl_bench::upload_chunk;
using vl_protocol::Bytes;
using vl_protocol::messages::ControlMsg;
using vl_protocol::messages::DefenderStatus;
using vl_protocol::messages::DiskInfo;
using vl_protocol::messages::FileUpload;
using vl_protocol::messages::Inventory;
using vl_protocol::messages::RegisterAgent;
using vl_protocol::messages::ScreenFrame;
using vl_protocol::messages::SessionMsg;
using vl_protocol::messages::Tile;
namespace sj = simdjson::ondemand;

// --- the simdjson-based yardstick -----------------------------------------------

template <class T>
bool get_uint(sj::value v, T& out) {
  std::uint64_t u = 0;
  // get() returns an error code that is true on failure. The range check comes before the cast,
  // which would otherwise wrap: 300 read into an 8-bit field would become 44.
  if (v.get_uint64().get(u) || u > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(u);
  return true;
}

bool get_string(sj::value v, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  // The view points into the parser's own string buffer, which the next parse reuses, so the text
  // must be copied out.
  out.assign(s);
  return true;
}

bool get_bytes(sj::value v, Bytes& out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  // Decodes with the project's own base64 code, so both readers bear the same decoding cost and
  // the comparison shows the JSON work.
  auto b = vl_protocol::b64::decode(s);
  if (!b) return false;
  out = std::move(b).value();
  return true;
}

bool get_optional_string(sj::value v, std::optional<std::string>& out) {
  // Null counts as success and leaves `out` untouched, so the caller must pass an empty optional
  // to get an empty one back.
  if (v.is_null()) return true;
  return get_string(v, out.emplace());
}

bool get_strings(sj::value v, std::vector<std::string>& out) {
  sj::array a;
  if (v.get_array().get(a)) return false;
  for (auto item : a) {
    sj::value iv;
    // Appends a string and fills it in place. Nothing clears the list first, so it must start
    // empty, and a failure leaves the unfinished entry behind; the benchmark aborts on failure.
    if (item.get(iv) || !get_string(iv, out.emplace_back())) return false;
  }
  return true;
}

// Walks the members of an object, handing each key and value to `f`.
template <class F>
bool each_member(sj::value v, F&& f) {
  sj::object o;
  if (v.get_object().get(o)) return false;
  for (auto field : o) {
    std::string_view key;
    sj::value value;
    // The order matters: On-Demand parsing moves forward through the text, so the key has to be
    // taken before its value. The short circuit also keeps `value` from being used after an error.
    if (field.unescaped_key().get(key) || field.value().get(value)) return false;
    // A false from `f` ends the walk and becomes the result of the whole read. A value that `f`
    // leaves unread is skipped when the loop advances.
    if (!f(key, value)) return false;
  }
  return true;
}

bool get_inventory(sj::value v, Inventory& inv) {
  // Fills the fields in whatever order the keys arrive. A missing key leaves its field as it was,
  // and no error is raised.
  return each_member(v, [&](std::string_view k, sj::value x) {
    if (k == "osName") return get_string(x, inv.os_name);
    if (k == "osVersion") return get_string(x, inv.os_version);
    if (k == "kernel") return get_string(x, inv.kernel);
    if (k == "cpu") return get_string(x, inv.cpu);
    if (k == "cores") return get_uint(x, inv.cores);
    if (k == "ramMb") return get_uint(x, inv.ram_mb);
    if (k == "uptimeSecs") return get_uint(x, inv.uptime_secs);
    if (k == "user") return get_string(x, inv.user);
    if (k == "localIps") return get_strings(x, inv.local_ips);
    if (k == "macs") return get_strings(x, inv.macs);
    if (k == "disks") {
      sj::array a;
      if (x.get_array().get(a)) return false;
      for (auto item : a) {
        sj::value iv;
        // The reference stays valid while the inner walk fills it, because the next emplace_back
        // comes only after that walk has ended.
        DiskInfo& d = inv.disks.emplace_back();
        if (item.get(iv) || !each_member(iv, [&](std::string_view dk, sj::value dv) {
              if (dk == "mount") return get_string(dv, d.mount);
              if (dk == "totalGb") return get_uint(dv, d.total_gb);
              if (dk == "freeGb") return get_uint(dv, d.free_gb);
              // Unknown members are accepted. This return goes to the inner walk, not to
              // get_inventory.
              return true;
            }))
          return false;
      }
      return true;
    }
    // emplace() engages the optional and hands its value to get(), whose error code is negated
    // into success. Unlike the optional strings, a null here is a failure; registration() sets all
    // these fields.
    if (k == "pendingReboot") return !x.get_bool().get(inv.pending_reboot.emplace());
    if (k == "firewallOn") return !x.get_bool().get(inv.firewall_on.emplace());
    if (k == "defender") {
      DefenderStatus& d = inv.defender.emplace();
      return each_member(x, [&](std::string_view dk, sj::value dv) {
        if (dk == "enabled") return !dv.get_bool().get(d.enabled);
        if (dk == "realtime") return !dv.get_bool().get(d.realtime);
        if (dk == "signaturesAgeDays") return get_uint(dv, d.signatures_age_days.emplace());
        return true;
      });
    }
    if (k == "bitlockerSystem") return get_optional_string(x, inv.bitlocker_system);
    if (k == "lastUpdateInstall") return get_optional_string(x, inv.last_update_install);
    if (k == "batteryPercent") return get_uint(x, inv.battery_percent.emplace());
    if (k == "manufacturer") return get_optional_string(x, inv.manufacturer);
    if (k == "model") return get_optional_string(x, inv.model);
    if (k == "serial") return get_optional_string(x, inv.serial);
    // An unknown key is accepted and its value skipped, one of the ways this reader is laxer than
    // a strict one.
    return true;
  });
}

// Each reader checks the tag and fills the record; false on anything unexpected.
bool simdjson_read(sj::document& doc, RegisterAgent& m) {
  // Taking the root as a value lets each_member treat it like any nested object.
  sj::value root;
  if (doc.get_value().get(root)) return false;
  return each_member(root, [&](std::string_view k, sj::value x) {
    if (k == "type") {
      std::string_view t;
      // `t` is set only when get() succeeds, so the error test must come before the comparison.
      return !x.get_string().get(t) && t == "RegisterAgent";
    }
    if (k == "machineId") return get_string(x, m.machine_id);
    if (k == "displayName") return get_string(x, m.display_name);
    if (k == "agentVersion") return get_string(x, m.agent_version);
    if (k == "os") return get_string(x, m.os);
    if (k == "tenantKey") return get_optional_string(x, m.tenant_key);
    // A null leaves the optional empty. Otherwise the inventory is created inside the message and
    // filled there, without a copy.
    if (k == "inventory") return x.is_null() || get_inventory(x, m.inventory.emplace());
    if (k == "quick") return !x.get_bool().get(m.quick);
    return true;
  });
}

bool simdjson_read(sj::document& doc, ScreenFrame& m) {
  sj::value root;
  if (doc.get_value().get(root)) return false;
  return each_member(root, [&](std::string_view k, sj::value x) {
    if (k == "type") {
      std::string_view t;
      return !x.get_string().get(t) && t == "ScreenFrame";
    }
    if (k == "frameNo") return get_uint(x, m.frame_no);
    if (k == "tiles") {
      sj::array a;
      if (x.get_array().get(a)) return false;
      for (auto item : a) {
        sj::value iv;
        // The tile is built in place, so its decoded JPEG bytes go straight into the record that
        // the list owns.
        Tile& t = m.tiles.emplace_back();
        if (item.get(iv) || !each_member(iv, [&](std::string_view tk, sj::value tv) {
              if (tk == "x") return get_uint(tv, t.x);
              if (tk == "y") return get_uint(tv, t.y);
              if (tk == "w") return get_uint(tv, t.w);
              if (tk == "h") return get_uint(tv, t.h);
              if (tk == "jpeg") return get_bytes(tv, t.jpeg);
              return true;
            }))
          return false;
      }
      return true;
    }
    return true;
  });
}

bool simdjson_read(sj::document& doc, FileUpload& m) {
  sj::value root;
  if (doc.get_value().get(root)) return false;
  return each_member(root, [&](std::string_view k, sj::value x) {
    if (k == "type") {
      std::string_view t;
      return !x.get_string().get(t) && t == "FileUpload";
    }
    if (k == "requestId") {
      std::string_view s;
      if (x.get_string().get(s)) return false;
      // The identifier travels as text. A malformed one fails the read before the result is
      // dereferenced.
      auto id = vl_protocol::Uuid::parse(s);
      if (!id) return false;
      m.request_id = *id;
      return true;
    }
    if (k == "path") return get_string(x, m.path);
    if (k == "offset") return get_uint(x, m.offset);
    if (k == "data") return get_bytes(x, m.data);
    if (k == "eof") return !x.get_bool().get(m.eof);
    return true;
  });
}

// --- benchmarks ----------------------------------------------------------------

template <class M>
std::string text_of(const M& m) {
  std::string out;
  // RegisterAgent belongs to the ControlMsg union and the other two types to SessionMsg;
  // project_read and BM_ReadThroughTree make the same split.
  if constexpr (std::is_same_v<M, RegisterAgent>)
    ControlMsg(m).serialize(out);
  else
    SessionMsg(m).serialize(out);
  return out;
}

template <class M>
M project_read(std::string_view text) {
  if constexpr (std::is_same_v<M, RegisterAgent>) {
    auto msg = ControlMsg::deserialize(text);
    if (!msg || !msg->get_if<M>()) std::abort();
    // Moves the record out of the union, so the timed loop does not pay for copying its strings
    // and buffers.
    return std::move(*msg->get_if<M>());
  } else {
    auto msg = SessionMsg::deserialize(text);
    if (!msg || !msg->get_if<M>()) std::abort();
    return std::move(*msg->get_if<M>());
  }
}

template <class M>
M make() {
  // Three types have a sample. Another type needs a branch of its own here, since no return
  // follows the last one.
  if constexpr (std::is_same_v<M, RegisterAgent>) return registration();
  if constexpr (std::is_same_v<M, ScreenFrame>) return full_frame();
  if constexpr (std::is_same_v<M, FileUpload>) return upload_chunk();
}

template <class M>
void BM_ReadProject(benchmark::State& state) {
  const M original = make<M>();
  const std::string text = text_of(original);
  // One untimed round trip must give back an equal record, so a reader that loses a field cannot
  // post a time.
  if (!(project_read<M>(text) == original)) std::abort();
  for (auto _ : state) {
    // The record is destroyed inside the loop, so the time includes freeing it, as in
    // BM_ReadSimdjson.
    M m = project_read<M>(text);
    benchmark::DoNotOptimize(m);
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
  // Throughput counts JSON text, not decoded bytes, and BM_ReadSimdjson counts the same way.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class M>
void BM_ReadSimdjson(benchmark::State& state) {
  const M original = make<M>();
  // Padded once, outside the loop: simdjson reads a little past the end.
  const simdjson::padded_string text(text_of(original));
  // The parser outlives the loop, so its internal buffers are allocated once, during the check
  // read, and then reused.
  sj::parser parser;
  auto read = [&] {
    M m{};
    sj::document doc;
    // iterate() only indexes the text; the values are parsed inside simdjson_read. Both belong to
    // the timed work.
    if (parser.iterate(text).get(doc) || !simdjson_read(doc, m)) std::abort();
    return m;
  };
  // The same check as in BM_ReadProject. It matters more here, because simdjson_read lets missing
  // members pass without an error.
  if (!(read() == original)) std::abort();
  for (auto _ : state) {
    M m = read();
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The tree reader that the direct one stands in for (still used for a message whose tag comes later).
template <class M>
void BM_ReadThroughTree(benchmark::State& state) {
  const std::string text = text_of(make<M>());
  for (auto _ : state) {
    if constexpr (std::is_same_v<M, RegisterAgent>) {
      // Calls the union reader directly, bypassing ControlMsg::deserialize, so the tree path is
      // timed even though the tag is in reach of the direct one.
      auto msg = vl_protocol::fields::read_union<ControlMsg::Variant>(text, "ControlMsg");
      if (!msg) std::abort();
      benchmark::DoNotOptimize(msg);
    } else {
      auto msg = vl_protocol::fields::read_union<SessionMsg::Variant>(text, "SessionMsg");
      if (!msg) std::abort();
      benchmark::DoNotOptimize(msg);
    }
  }
}

BENCHMARK(BM_ReadThroughTree<RegisterAgent>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadThroughTree<ScreenFrame>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadThroughTree<FileUpload>)->Unit(benchmark::kMicrosecond);
// Each goal is the ratio of a neighbouring pair for the same type: 600 us here against 450 us for
// simdjson would be 1.33.
BENCHMARK(BM_ReadProject<RegisterAgent>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadSimdjson<RegisterAgent>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadProject<ScreenFrame>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadSimdjson<ScreenFrame>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadProject<FileUpload>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadSimdjson<FileUpload>)->Unit(benchmark::kMicrosecond);

std::string b64_text(std::size_t n) {
  // The fixed seed gives both decoders the same text for a given size.
  std::mt19937 rng(3);
  return vl_protocol::b64::encode(noise(n, rng));
}

// Both produce the decoded bytes in a buffer of their own.
void BM_Base64Decode(benchmark::State& state) {
  const std::string text = b64_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto bytes = vl_protocol::b64::decode(text);
    if (!bytes) std::abort();
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// The arguments are decoded sizes. 256 KiB becomes 349,528 characters, and that text size is what
// the throughput counts.
BENCHMARK(BM_Base64Decode)->Arg(256 * 1024)->Arg(16 << 20);

void BM_Base64DecodeOpenSsl(benchmark::State& state) {
  const std::string text = b64_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // EVP_DecodeBlock writes three bytes for every four characters and does not drop those that
    // stand for padding. For 262,144 source bytes the buffer therefore needs 262,146.
    Bytes out(text.size() / 4 * 3);
    // The length is passed as an int; the largest text here has 22,369,624 characters and fits. A
    // negative result means the text was refused.
    if (EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) < 0)
      std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64DecodeOpenSsl)->Arg(256 * 1024)->Arg(16 << 20);

}  // namespace
