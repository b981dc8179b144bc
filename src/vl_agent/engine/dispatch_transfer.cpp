// The technician's file, tunnel and clipboard requests: their gates, the session's tables
// of downloads, uploads and tunnels with their limits, records and activity lines. The work
// itself is the file, tunnel and clipboard services'.
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "vl_agent/engine/consent_text.hpp"
#include "vl_agent/engine/dispatch.hpp"
#include "vl_agent/runtime/thread_name.hpp"
#include "vl_agent/session/clipboard.hpp"
#include "vl_agent/session/file_guard.hpp"
#include "vl_agent/session/files.hpp"
#include "vl_agent/session/tunnel.hpp"
#include "vl_agent/state/log.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_agent::net {

namespace json = vl_protocol::json;
namespace msg = vl_protocol::messages;

namespace {

// Transfers and tunnels one session may have running at once.
constexpr std::size_t kMaxDownloads = 4;
constexpr std::size_t kMaxUploads = 4;
constexpr std::size_t kMaxTunnels = 4;

constexpr std::string_view kFilesOff = "Files are turned off for this session.";
constexpr std::string_view kFilesLocked =
    "Files are locked. Unlock with the user's command or unattended password first.";
constexpr std::string_view kFilesRefused = "Files are locked or turned off for this session.";
constexpr std::string_view kUnknownUpload = "unknown upload";
// The answer when no thread can take a request's work; the engine goes on.
constexpr std::string_view kNoThread = "failed to spawn thread";

const auto& logger() {
  static const auto l = log::get("vl_agent::net");
  return l;
}

std::filesystem::path desktop_of(const Engine& engine) {
  return engine.services->desktop.empty() ? files::desktop_dir() : engine.services->desktop;
}

bool files_allowed(const Active& a) {
  return a.features.files && gate_open(a);
}

msg::FileChunk refused_chunk(const vl_protocol::Uuid& id, std::string error) {
  return msg::FileChunk{id, 0, 0, {}, true, std::move(error)};
}

void upload_result(const Active& a, const vl_protocol::Uuid& id, std::uint64_t offset, bool ok,
                   std::optional<std::string> error) {
  a.sealer.send(msg::FileUploadResult{id, offset, ok, std::move(error)});
}

json::Value path_record(const Active& a, const std::string& path) {
  json::Value data = handlers::details(a);
  data.add("path", json::Value::from_string(path));
  return data;
}

// Why the request may not touch `paths` (the local forms of the technician's `text`), or
// nothing; a refusal is recorded with what was asked.
std::optional<std::string> guard(Engine& engine, const Active& a, std::string_view action,
                                 const std::string& text, const std::vector<std::filesystem::path>& paths) {
  auto refused = files::refusal(text, paths,
                                files::OwnPlaces::of_agent(engine.data_dir, engine.services->env.executable));
  if (!refused) return std::nullopt;
  json::Value data = path_record(a, text);
  data.add("action", json::Value::from_string(std::string(action)));
  engine.audit.log("files.refused", data);
  return refused;
}

void prune_tunnels(Active& a) {
  std::erase_if(a.tunnels, [](const auto& entry) { return entry.second->finished(); });
}

}  // namespace

void prune_downloads(Active& session) {
  std::erase_if(session.downloads, [](const auto& entry) { return entry.second.finished->load(); });
}

namespace handlers {

void file_list(Engine& engine, Active& a, const msg::FileList& m) {
  const auto refuse = [&](std::string_view error) {
    a.sealer.send(msg::FileListResult{m.request_id, m.path, {}, std::string(error)});
  };
  if (!a.features.files) return refuse(kFilesOff);
  if (!gate_open(a)) return refuse(kFilesLocked);
  // A blank text lists only the root entry and opens nothing.
  if (!vl_protocol::utf8::trim(m.path).empty()) {
    if (auto refused = guard(engine, a, "list", m.path, {files::resolve(m.path, desktop_of(engine))}))
      return refuse(*refused);
  }
  auto listing = files::list(m.path, desktop_of(engine));
  if (!listing) return refuse(listing.error());
  engine.audit.log("files.list", path_record(a, listing.value().path));
  a.sealer.send(msg::FileListResult{m.request_id, listing.value().path, std::move(listing.value().entries),
                                    std::nullopt});
}

void file_download(Engine& engine, Active& a, const msg::FileDownload& m) {
  if (!files_allowed(a)) return a.sealer.send(refused_chunk(m.request_id, std::string(kFilesRefused)));
  if (auto refused = guard(engine, a, "download", m.path, {files::resolve(m.path, desktop_of(engine))}))
    return a.sealer.send(refused_chunk(m.request_id, std::move(*refused)));
  prune_downloads(a);
  if (a.downloads.size() >= kMaxDownloads || a.downloads.count(m.request_id) > 0)
    return a.sealer.send(refused_chunk(
        m.request_id, "Too many downloads at once (max " + std::to_string(kMaxDownloads) + ")."));
  auto [ack, acks] = files::AckQueue::make();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  files::DownloadOptions options;
  options.desktop = desktop_of(engine);
  options.congested = [out = a.sealer.out().gauge(), limit = engine.services->out_backlog] {
    return out.bytes() > limit;
  };
  std::thread thread;
  try {
    thread = std::thread([acks = std::move(acks), path = m.path, id = m.request_id, send = a.sealer.send_fn(),
                          cancel, finished, options]() mutable {
      runtime::name_this_thread("download");
      files::download(path, id, send, acks, *cancel, options);
      finished->store(true);
    });
  } catch (const std::system_error& e) {
    logger()->warn("download not started: {}", e.what());
    return a.sealer.send(refused_chunk(m.request_id, std::string(kNoThread)));
  }
  engine.audit.log("files.download", path_record(a, m.path));
  engine.ui(UiEvent::Activity{"Technician is downloading " + clean_for_display(m.path, m.path.size())});
  a.downloads.emplace(m.request_id, Download(std::move(ack), cancel, finished, std::move(thread)));
}

void file_ack(Active& a, const msg::FileAck& m) {
  if (auto it = a.downloads.find(m.request_id); it != a.downloads.end()) {
    if (!it->second.ack || !it->second.ack->send(m.offset)) a.downloads.erase(it);
  }
  prune_downloads(a);
}

void file_upload(Engine& engine, Active& a, const msg::FileUpload& m) {
  if (!files_allowed(a)) return upload_result(a, m.request_id, m.offset, false, std::string(kFilesRefused));
  if (m.offset == 0 && a.uploads.count(m.request_id) == 0) {
    if (a.uploads.size() >= kMaxUploads)
      return upload_result(a, m.request_id, 0, false,
                           "Too many uploads at once (max " + std::to_string(kMaxUploads) + ").");
    const auto final_path = files::resolve(m.path, desktop_of(engine));
    if (auto refused = guard(engine, a, "upload", m.path,
                             {final_path, std::filesystem::path(final_path.string() + ".partial")}))
      return upload_result(a, m.request_id, 0, false, std::move(*refused));
    const auto in_use = [&a](const std::filesystem::path& key) {
      for (const auto& [id, upload] : a.uploads)
        if (upload->key() == key) return true;
      return false;
    };
    auto started = files::Upload::start(m.path, desktop_of(engine), in_use);
    if (!started) return upload_result(a, m.request_id, 0, false, started.error());
    engine.audit.log("files.upload", path_record(a, m.path));
    engine.ui(UiEvent::Activity{"Technician is uploading " + clean_for_display(m.path, m.path.size())});
    a.uploads.emplace(m.request_id, std::make_shared<files::Upload>(std::move(started.value())));
  }
  auto it = a.uploads.find(m.request_id);
  if (it == a.uploads.end())
    return upload_result(a, m.request_id, m.offset, false, std::string(kUnknownUpload));
  auto upload = it->second;
  auto written = upload->write(m.offset, m.data, m.eof);
  if (!written) {
    a.uploads.erase(it);
    upload->abort();
    return upload_result(a, m.request_id, m.offset, false, written.error());
  }
  if (written.value()) a.uploads.erase(it);
  upload_result(a, m.request_id, upload->written(), true, std::nullopt);
}

void file_cancel(Active& a, const msg::FileCancel& m) {
  if (auto it = a.downloads.find(m.request_id); it != a.downloads.end()) {
    it->second.cancel->store(true);
    a.downloads.erase(it);
  }
  if (auto it = a.uploads.find(m.request_id); it != a.uploads.end()) {
    auto upload = std::move(it->second);
    a.uploads.erase(it);
    upload->abort();
  }
}

void tunnel_open(Engine& engine, Active& a, const msg::TunnelOpen& m) {
  if (!a.features.rdp)
    return a.sealer.send(
        msg::TunnelClose{m.tunnel_id, std::string("Remote Desktop is turned off for this session")});
  prune_tunnels(a);
  if (a.tunnels.size() >= kMaxTunnels || a.tunnels.count(m.tunnel_id) > 0)
    return a.sealer.send(msg::TunnelClose{m.tunnel_id, std::string("Too many tunnels")});
  if (!engine.executor) return a.sealer.send(msg::TunnelClose{m.tunnel_id, std::string(tunnel::kClosed)});

  // The user hears of a target only once it has passed its checks; this PC needs none.
  auto announce = [targets = a.rdp_targets, target = m.target, audit = engine.audit, ui = engine.ui_events,
                   record = details(a)] {
    if (!targets->claim(target)) return;
    json::Value data = record;
    data.add("target", json::Value::from_string(target.value_or("this PC")));
    audit.log("rdp.tunnel_opened", data);
    ui.send(UiEvent::Activity{
        target ? "Technician is using Remote Desktop to " + clean_for_display(*target, target->size()) +
                     " (through this secure session)"
               : std::string("Technician is using Remote Desktop (through this secure session)")});
  };
  tunnel::Options options = engine.services->tunnel;
  // What a tunnel read waits in the session's event queue, then among the sealed frames.
  options.congested = [out = a.sealer.out().gauge(), events = a.tunnel_events.gauge(),
                       limit = engine.services->out_backlog] { return out.bytes() + events.bytes() > limit; };
  const bool needs_checks = m.target && !vl_protocol::utf8::trim(*m.target).empty();
  if (needs_checks)
    options.on_checked = announce;
  else
    announce();
  auto sink = [events = a.tunnel_events](tunnel::TunnelEvent event) { events.send(std::move(event)); };
  a.tunnels[m.tunnel_id] = std::make_shared<tunnel::Tunnel>(
      tunnel::open_rdp(engine.executor, m.tunnel_id, m.target, std::move(sink), std::move(options)));
}

void tunnel_data(Active& a, const msg::TunnelData& m) {
  auto it = a.tunnels.find(m.tunnel_id);
  if (it == a.tunnels.end()) return;
  auto sent = it->second->send(m.data);
  if (sent) return;
  a.tunnels.erase(it);
  a.sealer.send(msg::TunnelClose{m.tunnel_id, sent.error()});
}

void tunnel_close(Active& a, const msg::TunnelClose& m) {
  a.tunnels.erase(m.tunnel_id);
}

void clipboard_get(Engine& engine, Active& a) {
  if (!a.features.control || a.view_only->load()) {
    a.sealer.send(msg::ClipboardText{std::string(), std::string(clipboard::kNeedsControl)});
    return;
  }
  clipboard::ReadJob job{
      a.sealer.send_fn(),
      [ui = engine.ui_events](std::string line) { ui.send(UiEvent::Activity{std::move(line)}); },
      engine.audit,
      a.session_id,
      engine.services->clipboard,
      [stop = a.stop.token()] { return stop.stopped(); },
      [view_only = a.view_only] { return view_only->load(); }};
  // A read waits on the clipboard's owner for seconds at most: the bounded worker takes it,
  // so a flood of requests cannot exhaust the process.
  if (engine.services->worker && engine.services->worker->try_post([job] { clipboard::read_clipboard(job); }))
    return;
  a.sealer.send(msg::ClipboardText{std::string(), std::string(kNoThread)});
}

void clipboard_set(Engine& engine, Active& a, const msg::ClipboardSet& m) {
  const bool allowed = a.features.control && !a.view_only->load();
  if (!a.clipboard_writer) {
    a.clipboard_writer = std::make_shared<clipboard::Writer>(
        [worker = engine.services->worker](std::function<void()> job) {
          return worker && worker->try_post(std::move(job));
        },
        engine.services->clipboard);
  }
  // When no job can start, the write is lost like any failed write.
  auto started = clipboard::on_set(
      allowed, m.text, engine.audit, a.session_id, *a.clipboard_writer,
      [stop = a.stop.token(), view_only = a.view_only] { return stop.stopped() || view_only->load(); });
  if (!started) logger()->warn("clipboard write not started: {}", started.error());
}

}  // namespace handlers

}  // namespace vl_agent::net
