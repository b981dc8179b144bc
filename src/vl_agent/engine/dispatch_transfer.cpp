// The technician's file, tunnel and clipboard requests: their gates, the session's tables
// of downloads, uploads and tunnels with their limits, records and activity lines. The work
// itself is the file, tunnel and clipboard services'. Listings, downloads' checks and upload
// chunks touch the file system: they wait in the session's file queue and run one at a time
// on the session's file thread, and their answers come back through the engine task in the
// order of the requests. A cancel that names a request id with work in the queue waits its
// turn behind it, so that it takes effect where the technician sent it. Work that makes no
// progress for the bound is given up, and the thread it hangs on left to it: an answer
// given as failed is final (the work's result is dropped on its thread), and what the
// given-up work held is cleaned up by the process's clean-up runner, never here or on a
// shared thread. Each request walks its path first, telling its watch each file system before
// touching it, so that work that stands still is charged to the file system it waits on
// (runtime::StuckThreads), and further requests reaching that one are answered at once.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vl_agent/engine/dispatch.hpp"
#include "vl_agent/engine/display_text.hpp"
#include "vl_agent/runtime/cleanup_runner.hpp"
#include "vl_agent/runtime/mounts.hpp"
#include "vl_agent/runtime/stuck_threads.hpp"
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
// What a waiting request counts beside its data and path, so that empty ones are bounded too.
constexpr std::size_t kRequestCost = 256;

constexpr std::string_view kFilesOff = "Files are turned off for this session.";
constexpr std::string_view kFilesLocked =
    "Files are locked. Unlock with the user's command or unattended password first.";
constexpr std::string_view kFilesRefused = "Files are locked or turned off for this session.";
constexpr std::string_view kUnknownUpload = "unknown upload";
// The answer when no thread can take a request's work; the engine goes on.
constexpr std::string_view kNoThread = "failed to spawn thread";
// The answer when the stuck threads' bounds refuse another.
constexpr std::string_view kStuckFull =
    "too many file operations are stuck on file systems that do not answer; try again once they answer";

// The answer to work given up: what a mount that does not answer gives.
std::string timed_out() {
  return std::system_category().message(ETIMEDOUT);
}

// The session's base of "desktop:" paths as its requests start; empty when it could not
// be looked up (requests that need it are answered before they start).
std::filesystem::path session_desktop(const Active& a) {
  return a.desktop.value_or(std::filesystem::path());
}

bool names_desktop(std::string_view text) {
  return vl_protocol::utf8::trim(text).starts_with("desktop:");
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

// What the file system checks of a request need, taken on the engine task for a job that
// runs elsewhere.
struct Guard {
  audit::AuditLog audit;
  json::Value record;  // "session" and "tech"
  files::OwnPlaces own;

  static Guard of(const Engine& engine, const Active& a) {
    return {engine.audit, handlers::details(a),
            files::OwnPlaces::of_agent(engine.data_dir, engine.services->env.executable, engine.stores.dir)};
  }

  // Why the request may not touch `paths` (the local forms of the technician's `text`), or
  // nothing; a refusal is recorded with what was asked. Reads the file system.
  std::optional<std::string> check(std::string_view action, const std::string& text,
                                   const std::vector<std::filesystem::path>& paths) const {
    auto refused = files::refusal(text, paths, own);
    if (refused) record_refusal(action, text);
    return refused;
  }

  // The same judged by identity on what the request opens, with the places taken anew each
  // time; a refusal is recorded alike.
  files::IsOwn by_identity(std::string_view action, const std::string& text) const {
    return [guard = *this, action = std::string(action), text](int dir, std::string_view name,
                                                               const struct stat* file) {
      if (!files::OwnIdentities::of(guard.own).reached(dir, name, file)) return false;
      guard.record_refusal(action, text);
      return true;
    };
  }

  // Nothing is recorded for work whose failure has been answered already.
  void record_refusal(std::string_view action, const std::string& text) const {
    json::Value data = record;
    data.add("path", json::Value::from_string(text));
    data.add("action", json::Value::from_string(std::string(action)));
    runtime::watched::unless_given_up([&] { audit.log("files.refused", data); });
  }
};

// Why a request whose turn has come is answered without running: its path needs the
// desktop, whose lookup was given up.
std::optional<std::string> held_up(const Active& a, const FileQueue::Request& request) {
  if (request.path && !a.desktop && names_desktop(*request.path)) return timed_out();
  return std::nullopt;
}

// Walks the technician's path on the file thread, telling the work's watch each file system
// before it is touched; the answer when one on the way is marked hung. Any other failure is
// left to the work itself, which answers it as it always has.
std::optional<std::string> reach(const std::string& text, const std::filesystem::path& desktop) {
  if (runtime::walk(files::resolve(text, desktop)).error != ETIMEDOUT) return std::nullopt;
  return text + ": " + timed_out();
}

void file_request_done(Engine& engine, Active& a);

// Starts waiting file requests while none runs.
void next_file_request(Engine& engine, Active& a) {
  FileQueue& queue = a.file_queue;
  while (!queue.running && !queue.waiting.empty()) {
    queue.running = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    if (auto error = held_up(a, *queue.running)) {
      if (queue.running->fail) queue.running->fail(engine, a, *error);
      file_request_done(engine, a);
      continue;
    }
    auto start = std::move(queue.running->start);
    start(engine, a);
  }
}

// The running request has been answered. A queue that comes back under its bound lets the
// hub's frames in again.
void file_request_done(Engine& engine, Active& a) {
  FileQueue& queue = a.file_queue;
  const bool was_full = queue.full();
  if (queue.running) queue.bytes -= queue.running->cost;
  queue.running.reset();
  queue.end_turn();  // its work has returned
  if (was_full && !queue.full() && engine.intake_resumed) engine.intake_resumed();
}

void ask_desktop(Engine& engine, Active& a);

// Queues a file request, which starts at once when none is ahead of it. A request is never
// refused for want of room: while the queue is over its bound the engine takes no further
// frame from the hub (Engine::intake_full), for as long as the work ahead returns in time.
void queue_file_request(Engine& engine, Active& a, std::size_t cost, FileQueue::Request request) {
  ask_desktop(engine, a);
  request.cost = cost + kRequestCost;
  a.file_queue.bytes += request.cost;
  a.file_queue.waiting.push_back(std::move(request));
  next_file_request(engine, a);
}

FileQueue::Request file_request(std::optional<vl_protocol::Uuid> id, std::optional<std::string> path,
                                std::function<void(Engine&, Active&)> start,
                                std::function<void(Engine&, Active&, const std::string&)> fail) {
  FileQueue::Request request;
  request.id = std::move(id);
  request.path = std::move(path);
  request.start = std::move(start);
  request.fail = std::move(fail);
  return request;
}

// Ends the running request with `answer`, on the engine task, at once.
void answer_now(Engine& engine, Active& a, const msg::SessionMsg& answer) {
  a.sealer.send(answer);
  file_request_done(engine, a);
}

// Lets go of the session's file thread, whose work (watched by `watch`) has not returned:
// until it does, the thread counts among the session's stuck ones, and once that work has
// stood still for the bound, the file system it touches is hung.
void abandon_file_lane(const Engine& engine, Active& a, std::shared_ptr<const runtime::WorkWatch> watch) {
  auto lane = std::exchange(a.file_lane, nullptr);
  if (!lane) return;
  lane->abandon({a.stuck, std::move(watch), engine.services->timings.file_stall, {}});
}

// The running request's work has made no progress for the bound: everything waiting behind
// it is answered with the error, and so is the work itself unless it has begun to commit
// (then it is answered when it returns). The thread it hangs on is abandoned, keeping what
// it holds until it returns. Later requests get a thread of their own, and the hub's frames
// are taken again.
void give_up_files(Engine& engine, Active& a) {
  FileQueue& queue = a.file_queue;
  std::shared_ptr<const runtime::WorkWatch> watch = queue.watch;
  const auto given_up = queue.end_turn();
  if (given_up == runtime::WorkWatch::GiveUp::Returned) return;  // its answer is on its way
  const bool was_full = queue.full();
  std::vector<FileQueue::Request> failed;
  if (queue.running && given_up == runtime::WorkWatch::GiveUp::Failed)
    failed.push_back(std::move(*queue.running));
  for (auto& request : queue.waiting) failed.push_back(std::move(request));
  queue.waiting.clear();
  queue.running.reset();
  queue.bytes = 0;
  log::net()->warn(
      "file work made no progress for {} ms: given up with {} request(s)",
      std::chrono::duration_cast<std::chrono::milliseconds>(engine.services->timings.file_stall).count(),
      failed.size());
  const std::string error = timed_out();
  for (auto& request : failed)
    if (request.fail) request.fail(engine, a, error);
  abandon_file_lane(engine, a, std::move(watch));
  if (was_full && engine.intake_resumed) engine.intake_resumed();
}

// Gives the running request's work until `file_stall` after it last moved.
void arm_watch(Engine& engine, const std::shared_ptr<boost::asio::steady_timer>& timer,
               const std::shared_ptr<runtime::WorkWatch>& watch, const runtime::StopToken& stop) {
  timer->expires_at(watch->last_tick() + engine.services->timings.file_stall);
  timer->async_wait([owner = &engine, timer, watch, stop](const boost::system::error_code& ec) {
    if (ec || stop.stopped() || !owner->active || owner->active->file_queue.watch != watch) return;
    const auto stall = owner->services->timings.file_stall;
    if (runtime::WorkWatch::Clock::now() - watch->last_tick() < stall)
      return arm_watch(*owner, timer, watch, stop);
    give_up_files(*owner, *owner->active);
  });
}

void watch_turn(Engine& engine, Active& a, const std::shared_ptr<runtime::WorkWatch>& watch) {
  auto timer = std::make_shared<boost::asio::steady_timer>(engine.executor);
  arm_watch(engine, timer, watch, a.stop.token());
  a.file_queue.stop_watch = [timer] { timer->cancel(); };
}

// Runs the running request's `work` on the session's file thread, watched, and answers with
// `finish` on the engine task; the next request starts after it. A result given up before
// it committed is dropped on the file thread; one given up while committing is answered
// when it comes, outside the turn it had. An engine driven by hand runs both here.
template <class R>
void run_file_work(Engine& engine, Active& a, std::function<R()> work,
                   std::function<void(Engine&, Active&, R)> finish) {
  if (!hands_work_off(engine)) {
    finish(engine, a, work());
    return file_request_done(engine, a);
  }
  auto watch = std::make_shared<runtime::WorkWatch>();
  auto job = [watch, work = std::move(work), finish = std::move(finish), owner = &engine,
              mailbox = session_mailbox(engine, a)] {
    std::optional<R> result;
    {
      runtime::WorkWatch::Scope scope(*watch);
      result.emplace(work());
    }
    using Outcome = runtime::WorkWatch::Outcome;
    const Outcome outcome = watch->returned();
    if (outcome == Outcome::Drop) return;  // a failure was answered: the result goes here
    // Refused once the session has ended: the result goes here too.
    mailbox->post([result = std::make_shared<R>(std::move(*result)), finish, owner,
                   late = outcome == Outcome::AnswerLate] {
      Active& session = *owner->active;
      finish(*owner, session, std::move(*result));
      if (late) return;  // its turn ended when it was given up
      file_request_done(*owner, session);
      next_file_request(*owner, session);
    });
  };
  auto lane = file_lane(engine, a);
  if (!lane || !lane->post(std::move(job))) {
    const auto refused = file_thread_refusal(a);
    if (a.file_queue.running && a.file_queue.running->fail)
      a.file_queue.running->fail(engine, a, std::string(refused.value_or(kNoThread)));
    return file_request_done(engine, a);
  }
  a.file_queue.watch = std::move(watch);
  watch_turn(engine, a, a.file_queue.watch);
}

// Looks up the base of "desktop:" paths once per session, ahead of its first file request:
// the user's desktop directory reads the user's files, which may lie on a mount that hangs.
// When the lookup is given up, the session's "desktop:" requests are answered at once.
void ask_desktop(Engine& engine, Active& a) {
  if (std::exchange(a.desktop_asked, true)) return;
  if (!engine.services->desktop.empty()) {
    a.desktop = engine.services->desktop;
    return;
  }
  FileQueue::Request lookup;
  lookup.cost = kRequestCost;
  lookup.start = [](Engine& e, Active& s) {
    run_file_work<std::filesystem::path>(e, s, e.services->find_desktop,
                                         [](Engine&, Active& session, std::filesystem::path desktop) {
                                           session.desktop = std::move(desktop);
                                         });
  };
  a.file_queue.bytes += lookup.cost;
  a.file_queue.waiting.push_back(std::move(lookup));
}

// How one upload chunk went, off the engine task.
struct ChunkOutcome {
  std::shared_ptr<files::Upload> upload;
  bool started = false;              // this chunk opened the upload
  std::optional<std::string> error;  // refused, or the write failed and the upload was aborted
  bool ended = false;                // the file is complete and in place
  std::uint64_t written = 0;
};

ChunkOutcome write_chunk(std::shared_ptr<files::Upload> upload, const msg::FileUpload& m) {
  ChunkOutcome out;
  if (!runtime::watched::touching(upload->file_system())) {
    // Its abort would wait there too: the clean-up runner lets go of it.
    out.error = m.path + ": " + timed_out();
    out.written = upload->written();
    out.upload = std::move(upload);
    return out;
  }
  auto written = upload->write(m.offset, m.data, m.eof);
  if (!written) {
    upload->abort();
    out.error = written.error();
  } else {
    out.ended = written.value();
  }
  out.written = upload->written();
  out.upload = std::move(upload);
  return out;
}

// Opens a new upload and writes its first chunk, off the engine task; another upload to the
// same file, of any session, holds its name (Upload::start). `announce` records the upload and tells the user
// once it has started, before anything is written: whatever lands later has its record,
// and nothing is told once the request has been answered as failed.
ChunkOutcome start_upload(const msg::FileUpload& m, const std::filesystem::path& desktop, const Guard& guard,
                          const runtime::StuckThreads::Share& owner, const std::function<void()>& announce) {
  ChunkOutcome out;
  if (auto hung = reach(m.path, desktop)) {
    out.error = std::move(hung);
    return out;
  }
  const auto final_path = files::resolve(m.path, desktop);
  if (auto refused = guard.check("upload", m.path,
                                 {final_path, std::filesystem::path(final_path.string() + ".partial")})) {
    out.error = std::move(refused);
    return out;
  }
  auto started = files::Upload::start(m.path, desktop, {}, guard.by_identity("upload", m.path));
  if (!started) {
    out.error = started.error();
    return out;
  }
  const runtime::FileSystemId fs = started.value().file_system();
  auto upload = runtime::cleaned_up_elsewhere(std::move(started.value()), {fs, owner});
  if (!runtime::watched::touching(fs)) {
    out.upload = std::move(upload);
    out.error = m.path + ": " + timed_out();
    return out;
  }
  if (!runtime::watched::unless_given_up(announce)) {
    out.upload = std::move(upload);
    out.error = timed_out();
    return out;
  }
  out = write_chunk(std::move(upload), m);
  out.started = true;
  return out;
}

// Answers an upload chunk on the engine task and keeps the table. An upload no longer
// held goes to the clean-up runner.
void finish_chunk(Active& a, const msg::FileUpload& m, ChunkOutcome out) {
  const auto it = a.uploads.find(m.request_id);
  const bool in_table = it != a.uploads.end() && it->second == out.upload;
  if (!files_allowed(a) && !out.ended) {
    // The right went while the chunk was written: what it wrote goes too. A file already in
    // place stays, and the answer says so.
    if (in_table) a.uploads.erase(it);
    return upload_result(a, m.request_id, m.offset, false, std::string(kFilesRefused));
  }
  if (out.started) {
    if (!out.error && !out.ended) a.uploads.emplace(m.request_id, out.upload);
  } else if (in_table && (out.error || out.ended)) {
    a.uploads.erase(it);
  }
  if (out.error) return upload_result(a, m.request_id, m.offset, false, std::move(out.error));
  upload_result(a, m.request_id, out.written, true, std::nullopt);
}

// One upload chunk whose turn has come; the work and the answer share the chunk's one copy.
void upload_turn(Engine& engine, Active& a, const std::shared_ptr<const msg::FileUpload>& chunk) {
  const msg::FileUpload& m = *chunk;
  const auto refuse = [&](std::uint64_t offset, std::string error) {
    answer_now(engine, a, msg::FileUploadResult{m.request_id, offset, false, std::move(error)});
  };
  if (!files_allowed(a)) return refuse(m.offset, std::string(kFilesRefused));
  std::function<ChunkOutcome()> work;
  if (m.offset == 0 && a.uploads.count(m.request_id) == 0) {
    if (a.uploads.size() >= kMaxUploads)
      return refuse(0, "Too many uploads at once (max " + std::to_string(kMaxUploads) + ").");
    auto announce = [audit = engine.audit, record = path_record(a, m.path), ui = engine.ui_events,
                     line = "Technician is uploading " + display_line(m.path)] {
      audit.log("files.upload", record);
      ui.send(UiEvent::Activity{line});
    };
    work = [chunk, desktop = session_desktop(a), guard = Guard::of(engine, a), owner = a.stuck,
            announce = std::move(announce)] { return start_upload(*chunk, desktop, guard, owner, announce); };
  } else {
    auto it = a.uploads.find(m.request_id);
    if (it == a.uploads.end()) return refuse(m.offset, std::string(kUnknownUpload));
    // Its file system is known: one marked hung answers without a thread.
    if (runtime::StuckThreads::hung(it->second->file_system())) {
      a.uploads.erase(it);
      return refuse(m.offset, m.path + ": " + timed_out());
    }
    work = [chunk, upload = it->second] { return write_chunk(upload, *chunk); };
  }
  run_file_work<ChunkOutcome>(engine, a, std::move(work), [chunk](Engine&, Active& s, ChunkOutcome out) {
    finish_chunk(s, *chunk, std::move(out));
  });
}

// One listing whose turn has come.
void list_turn(Engine& engine, Active& a, const msg::FileList& m) {
  // Whether the files may be shown; checked when the listing starts and again when it is sent.
  const auto refusal = [](const Active& s) -> std::optional<std::string_view> {
    if (!s.features.files) return kFilesOff;
    if (!gate_open(s)) return kFilesLocked;
    return std::nullopt;
  };
  if (auto refused = refusal(a))
    return answer_now(engine, a, msg::FileListResult{m.request_id, m.path, {}, std::string(*refused)});
  using Listed = vl_protocol::Result<files::Listing>;
  std::function<Listed()> work = [path = m.path, desktop = session_desktop(a), guard = Guard::of(engine, a),
                                  list = engine.services->files.list]() -> Listed {
    // A blank text lists only the root entry and opens nothing.
    if (!vl_protocol::utf8::trim(path).empty()) {
      if (auto hung = reach(path, desktop)) return vl_protocol::err(std::move(*hung));
      if (auto refused = guard.check("list", path, {files::resolve(path, desktop)}))
        return vl_protocol::err(std::move(*refused));
    }
    return list(path, desktop, guard.by_identity("list", path));
  };
  run_file_work<Listed>(engine, a, std::move(work), [m, refusal](Engine& e, Active& s, Listed listing) {
    const auto refuse = [&](std::string error) {
      s.sealer.send(msg::FileListResult{m.request_id, m.path, {}, std::move(error)});
    };
    if (auto refused = refusal(s)) return refuse(std::string(*refused));
    if (!listing) return refuse(listing.error());
    e.audit.log("files.list", path_record(s, listing.value().path));
    s.sealer.send(msg::FileListResult{m.request_id, listing.value().path, std::move(listing.value().entries),
                                      std::nullopt});
  });
}

// What a download's checks found, off the engine task.
struct DownloadCheck {
  std::filesystem::path desktop;
  std::optional<std::string> refused;  // answered at once
  runtime::FileSystemId fs;            // of the opened file
  // Opened here and judged as opened; the thread reads this very file. A failure to open is
  // the thread's to answer, after the request is recorded. Closed by the clean-up runner
  // when no thread takes it.
  std::shared_ptr<vl_protocol::Result<files::OpenFile>> opened;
};

// Resolves, checks and opens the file of a download: reads the file system.
DownloadCheck check_download(const msg::FileDownload& m, const std::filesystem::path& desktop,
                             const Guard& guard, const runtime::StuckThreads::Share& owner) {
  DownloadCheck out;
  out.desktop = desktop;
  if (auto hung = reach(m.path, desktop)) {
    out.refused = std::move(hung);
    return out;
  }
  if (auto refused = guard.check("download", m.path, {files::resolve(m.path, out.desktop)})) {
    out.refused = std::move(refused);
    return out;
  }
  bool own = false;
  auto opened = files::open_for_download(
      m.path, out.desktop,
      [&own, is_own = guard.by_identity("download", m.path)](
          int dir, std::string_view name, const struct stat* file) { return own = is_own(dir, name, file); });
  if (own) {
    out.refused = opened.error();
    return out;
  }
  if (opened) {
    out.fs = runtime::file_system_of(opened.value().fd());
    runtime::watched::touching(out.fs);
  }
  out.opened = runtime::cleaned_up_elsewhere(std::move(opened), {out.fs, owner});
  return out;
}

// Starts a checked download on a thread of its own, on the engine task.
void start_checked_download(Engine& engine, Active& a, const msg::FileDownload& m, DownloadCheck checked) {
  // The right may have gone while the file was checked.
  if (!files_allowed(a)) return a.sealer.send(refused_chunk(m.request_id, std::string(kFilesRefused)));
  if (checked.refused) return a.sealer.send(refused_chunk(m.request_id, std::move(*checked.refused)));
  prune_downloads(a);
  // Cancelled downloads whose thread still runs keep their place.
  if (a.downloads.size() + a.let_go_downloads.size() >= kMaxDownloads || a.downloads.count(m.request_id) > 0)
    return a.sealer.send(refused_chunk(
        m.request_id, "Too many downloads at once (max " + std::to_string(kMaxDownloads) + ")."));
  if (auto refused = file_thread_refusal(a))
    return a.sealer.send(refused_chunk(m.request_id, std::string(*refused)));
  auto [ack, acks] = files::AckQueue::make();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto life = std::make_shared<runtime::StuckThreads::Thread>();
  auto watch = std::make_shared<runtime::WorkWatch>();
  files::DownloadOptions options;
  options.desktop = checked.desktop;
  options.congested = [out = a.sealer.out().gauge(), limit = engine.services->out_backlog] {
    return out.bytes() > limit;
  };
  std::thread thread;
  try {
    auto body = [acks = std::make_shared<files::AckQueue::Receiver>(std::move(acks)), path = m.path,
                 file = std::move(checked.opened), id = m.request_id, send = a.sealer.send_fn(), cancel,
                 finished, life, watch, fs = checked.fs, options] {
      runtime::name_this_thread("download");
      {
        // Once let go of, it marks the file system it reads when it stands still.
        runtime::WorkWatch::Scope scope(*watch);
        if (runtime::watched::touching(fs))
          files::download(std::move(*file), path, id, send, *acks, *cancel, options);
        else
          send(refused_chunk(id, path + ": " + timed_out()));
      }
      watch->returned();
      finished->store(true);
      life->ended();
    };
    thread = engine.services->files.start_thread(std::move(body));
  } catch (const std::system_error& e) {
    log::net()->warn("download not started: {}", e.what());
    return a.sealer.send(refused_chunk(m.request_id, std::string(kNoThread)));
  }
  engine.audit.log("files.download", path_record(a, m.path));
  engine.ui(UiEvent::Activity{"Technician is downloading " + display_line(m.path)});
  Download download(std::move(ack), cancel, finished, std::move(thread));
  download.life = std::move(life);
  download.watch = std::move(watch);
  download.stall = engine.services->timings.file_stall;
  a.downloads.emplace(m.request_id, std::move(download));
}

// The checks of a download, to run off the engine task, and their answer.
std::function<DownloadCheck()> download_checks(const Engine& engine, const Active& a,
                                               const msg::FileDownload& m) {
  return [m, desktop = session_desktop(a), guard = Guard::of(engine, a), owner = a.stuck] {
    return check_download(m, desktop, guard, owner);
  };
}

std::function<void(Engine&, Active&, DownloadCheck)> download_start(const msg::FileDownload& m) {
  return [m](Engine& e, Active& s, DownloadCheck checked) {
    start_checked_download(e, s, m, std::move(checked));
  };
}

// Stops the download or aborts the upload of `id`; nothing is answered.
void cancel_transfer(Active& a, const vl_protocol::Uuid& id) {
  if (auto it = a.downloads.find(id); it != a.downloads.end()) {
    let_go_of_download(a, it->second);
    a.downloads.erase(it);
  }
  // A chunk being written keeps the upload until it returns; the last handle aborts it.
  a.uploads.erase(id);
}

void prune_tunnels(Active& a) {
  std::erase_if(a.tunnels, [](const auto& entry) { return entry.second->finished(); });
}

}  // namespace

std::optional<std::string_view> file_thread_refusal(const Active& a) {
  using runtime::StuckThreads;
  if (StuckThreads::running() >= kMaxStuckThreads || StuckThreads::counted() >= kMaxStuckLanes ||
      StuckThreads::counted(a.stuck) >= kSessionStuckShare)
    return kStuckFull;
  return std::nullopt;
}

std::shared_ptr<runtime::Lane> file_lane(Engine& engine, Active& a) {
  if (!a.file_lane && !file_thread_refusal(a))
    a.file_lane = runtime::Lane::start("files", engine.services->files.start_thread);
  return a.file_lane;
}

void let_go_of_download(Active& a, Download& download) {
  download.cancel->store(true);
  download.ack.reset();
  download.life->let_go(a.stuck, download.watch, download.stall);
  a.let_go_downloads.push_back(download.life);
}

void let_go_of_lanes(Engine& engine, Active& a) {
  // Work still moving marks nothing; only once it has stood still for the bound.
  std::shared_ptr<const runtime::WorkWatch> watch = a.file_queue.watch;
  if (a.file_queue.end_turn() != runtime::WorkWatch::GiveUp::Returned)
    abandon_file_lane(engine, a, std::move(watch));
  else if (auto lane = std::exchange(a.file_lane, nullptr))
    lane->close();
  if (auto lane = std::exchange(a.check_lane, nullptr)) lane->close();
}

void prune_downloads(Active& session) {
  std::erase_if(session.downloads, [](const auto& entry) { return entry.second.finished->load(); });
  std::erase_if(session.let_go_downloads, [](const auto& life) { return life->has_ended(); });
}

namespace handlers {

void file_list(Engine& engine, Active& a, const msg::FileList& m) {
  queue_file_request(
      engine, a, m.path.size(),
      file_request(
          std::nullopt, m.path, [m](Engine& e, Active& s) { list_turn(e, s, m); },
          [m](Engine&, Active& s, const std::string& error) {
            s.sealer.send(msg::FileListResult{m.request_id, m.path, {}, m.path + ": " + error});
          }));
}

void file_download(Engine& engine, Active& a, const msg::FileDownload& m) {
  if (!files_allowed(a)) return a.sealer.send(refused_chunk(m.request_id, std::string(kFilesRefused)));
  // Its checks and its opening read the file system: it waits its turn in the file queue, so
  // downloads are admitted in the order they came and one behind the writing of its file
  // (by whatever name) reads what was written.
  queue_file_request(engine, a, m.path.size(),
                     file_request(
                         m.request_id, m.path,
                         [m](Engine& e, Active& s) {
                           run_file_work<DownloadCheck>(e, s, download_checks(e, s, m), download_start(m));
                         },
                         [m](Engine&, Active& s, const std::string& error) {
                           s.sealer.send(refused_chunk(m.request_id, m.path + ": " + error));
                         }));
}

void file_ack(Active& a, const msg::FileAck& m) {
  if (auto it = a.downloads.find(m.request_id); it != a.downloads.end()) {
    if (!it->second.ack || !it->second.ack->send(m.offset)) {
      let_go_of_download(a, it->second);
      a.downloads.erase(it);
    }
  }
  prune_downloads(a);
}

void file_upload(Engine& engine, Active& a, const msg::FileUpload& m) {
  auto chunk = std::make_shared<const msg::FileUpload>(m);
  queue_file_request(engine, a, m.path.size() + m.data.size(),
                     file_request(
                         m.request_id, m.path, [chunk](Engine& e, Active& s) { upload_turn(e, s, chunk); },
                         [chunk](Engine&, Active& s, const std::string& error) {
                           // Its upload goes as after any failed write.
                           s.uploads.erase(chunk->request_id);
                           upload_result(s, chunk->request_id, chunk->offset, false,
                                         chunk->path + ": " + error);
                         }));
}

void file_cancel(Engine& engine, Active& a, const msg::FileCancel& m) {
  // Behind the chunks or the download of the same id, it applies after them.
  if (!a.file_queue.touches(m.request_id)) return cancel_transfer(a, m.request_id);
  const auto id = m.request_id;
  queue_file_request(engine, a, 0,
                     file_request(
                         id, std::nullopt,
                         [id](Engine& e, Active& s) {
                           cancel_transfer(s, id);
                           file_request_done(e, s);
                         },
                         [id](Engine&, Active& s, const std::string&) { cancel_transfer(s, id); }));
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
        target ? "Technician is using Remote Desktop to " + display_line(*target) +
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
  if (!started) log::net()->warn("clipboard write not started: {}", started.error());
}

}  // namespace handlers

}  // namespace vl_agent::net
