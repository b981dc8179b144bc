// File browsing and transfer for the technician: path resolution, directory listing,
// uploads written through a partial file and renamed into place, and downloads streamed in
// acknowledged chunks. list and Upload block on the file system: the engine runs them off its
// task, one request of a session at a time; download runs on its own thread and talks to
// the engine only through its acknowledgement queue and cancel flag.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vl_agent/runtime/mounts.hpp"
#include "vl_agent/session/send.hpp"
#include "vl_protocol/messages/session_records.hpp"
#include "vl_protocol/result.hpp"
#include "vl_protocol/uuid.hpp"

namespace vl_agent::files {

// Entries taken from one directory; a larger one lists the first the system returns.
inline constexpr std::size_t kListLimit = 20'000;
// Bytes per download chunk.
inline constexpr std::size_t kChunkSize = 262'144;
// Unacknowledged bytes a download may have in flight before it waits.
inline constexpr std::uint64_t kWindow = 2'097'152;
// How long a stalled download waits for an acknowledgement before giving up.
inline constexpr std::chrono::seconds kAckWait{60};
// Write buffer of an upload.
inline constexpr std::size_t kUploadBuffer = 1'048'576;

// The user's desktop directory (XDG user dirs, else ~/Desktop when it exists), else the home
// directory, else the temporary directory: the base of "desktop:" paths.
std::filesystem::path desktop_dir();

// The technician's path text as a local path: trimmed; "desktop:" followed by a relative
// name lands under `desktop`; anything else is taken as it stands. Never fails.
std::filesystem::path resolve(std::string_view text, const std::filesystem::path& desktop);

struct Listing {
  std::string path;
  std::vector<vl_protocol::messages::FileEntry> entries;
};

// Whether a request reaches something it may not through what it opened: the open directory
// `dir` (or one above it), the entry `name` in it, or `file`, that entry's metadata when it
// exists. Asked of every descriptor before it is read or written, so that what is checked is
// what is used; none allows everything.
using IsOwn = std::function<bool(int dir, std::string_view name, const struct stat* file)>;

// A blank text lists the single root entry "/". Directories first, then by lower-cased name.
// The directory is judged by `is_own` once open.
vl_protocol::Result<Listing> list(std::string_view text, const std::filesystem::path& desktop,
                                  const IsOwn& is_own = {});

// Where the engine's file handlers reach the system; tests slow a listing down or make a
// download's thread fail to start.
struct Access {
  std::function<vl_protocol::Result<Listing>(std::string_view text, const std::filesystem::path& desktop,
                                             const IsOwn& is_own)>
      list = [](std::string_view text, const std::filesystem::path& desktop, const IsOwn& is_own) {
        return files::list(text, desktop, is_own);
      };
  // Starts a download's thread; throws std::system_error when the system cannot.
  std::function<std::thread(std::function<void()> body)> start_thread = [](std::function<void()> body) {
    return std::thread(std::move(body));
  };
};

// One upload in progress: bytes go to `partial` at strictly contiguous offsets and the
// partial file is renamed over `path` by the chunk that ends it. Both names are used only in
// the directory opened at the start, which stays open, so what was checked is what is
// written. Dropping an unfinished upload removes its partial file. Each system call that
// returns ticks the calling thread's work watch, and the rename asks it first: an upload
// whose failure was answered already removes its partial file and never takes the final
// name. From its start to its clean-up an upload holds its final path process-wide, and from
// its open its partial file, so that two spellings of one file are one claim.
class Upload {
 public:
  // Tells whether another upload of the session already writes to this final path (compared
  // in canonical form, see key()).
  using InUse = std::function<bool(const std::filesystem::path& key)>;

  // The directory, the partial file and an existing final file are judged by `is_own`, the
  // partial file before anything in it changes; the rename at the end is judged again. No open
  // waits: something other than a regular file at the partial name is refused and left there.
  static vl_protocol::Result<Upload> start(std::string_view text, const std::filesystem::path& desktop,
                                           const InUse& in_use = {}, IsOwn is_own = {});

  Upload(Upload&& other) noexcept;
  Upload& operator=(Upload&& other) noexcept;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  ~Upload();

  // Succeeds with the end flag; after a successful end the file is in place.
  vl_protocol::Result<bool> write(std::uint64_t offset, std::span<const std::uint8_t> data, bool end);
  // Drops buffered bytes, closes and deletes the partial file while its name still leads to
  // the file this upload made, then lets go of the final path; errors are ignored.
  void abort();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& partial() const { return partial_; }
  // The final path in the form two uploads are compared by.
  const std::filesystem::path& key() const { return key_; }
  std::uint64_t written() const { return written_; }
  // The file system of its partial file, as opened.
  const runtime::FileSystemId& file_system() const { return fs_; }

 private:
  Upload() = default;
  vl_protocol::Result<void> flush();
  // Starts the write-back of each whole range written and waits for the one before it.
  vl_protocol::Result<void> write_back();
  // The last chunk's steps once its bytes are taken: flush, close, rename into place.
  vl_protocol::Result<bool> finish();
  void close_fd();
  void close_dir();
  // Removes the partial file while its name still leads to the file this upload made.
  void remove_partial();
  // Why the final name, as it is now in the directory, may not be taken: it is judged the
  // agent's own, or the judgement met the file system's error. Nothing when it may.
  std::optional<std::string> target_refusal() const;

  std::filesystem::path path_;
  std::filesystem::path partial_;
  std::filesystem::path key_;
  std::string name_;          // of the final file, in dir_
  std::string partial_name_;  // of the partial file, in dir_
  IsOwn is_own_;
  int dir_ = -1;
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t written_ = 0;
  std::uint64_t on_disk_ = 0;     // bytes handed to the partial file
  std::uint64_t write_back_ = 0;  // where the next write-back starts
  bool write_back_off_ = false;   // the file system cannot be asked
  dev_t partial_dev_ = 0;         // the partial file as made at the start
  ino_t partial_ino_ = 0;
  runtime::FileSystemId fs_;
  bool has_partial_ = false;
  bool claimed_ = false;  // holds key_ process-wide
};

// The canonical form of a final path used to tell whether two uploads target one file.
std::filesystem::path upload_key(const std::filesystem::path& path);

enum class AckWait { Got, TimedOut, Closed };

// Where a download thread takes the technician's acknowledged offsets from.
class AckSource {
 public:
  virtual ~AckSource() = default;
  // Blocks up to `limit` for the next offset.
  virtual AckWait wait(std::chrono::milliseconds limit, std::uint64_t& offset) = 0;
  virtual std::optional<std::uint64_t> try_take() = 0;
};

// Acknowledged offsets from the engine to one download thread. The sender side reports a
// receiver that is gone; dropping the last sender closes the queue.
class AckQueue {
 public:
  using Wait = AckWait;

  struct Pair;
  static Pair make();

  // Engine side.
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept;
    ~Sender();
    // False when the download has ended and dropped its receiver.
    bool send(std::uint64_t offset) const;

   private:
    friend class AckQueue;
    explicit Sender(std::shared_ptr<AckQueue> q) : q_(std::move(q)) {}
    void close();
    std::shared_ptr<AckQueue> q_;
  };

  // Download side.
  class Receiver final : public AckSource {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = delete;
    ~Receiver() override;
    AckWait wait(std::chrono::milliseconds limit, std::uint64_t& offset) override;
    std::optional<std::uint64_t> try_take() override;

   private:
    friend class AckQueue;
    explicit Receiver(std::shared_ptr<AckQueue> q) : q_(std::move(q)) {}
    std::shared_ptr<AckQueue> q_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::uint64_t> items_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

struct AckQueue::Pair {
  Sender sender;
  Receiver receiver;
};

// How often a download held back by a long outgoing queue looks again.
inline constexpr std::chrono::milliseconds kHoldPoll{10};

struct DownloadOptions {
  std::filesystem::path desktop;
  std::chrono::milliseconds ack_wait = kAckWait;
  // True while sent chunks wait for a hub that does not read: the download pauses. None: never.
  std::function<bool()> congested;
};

// A file opened for a download, with its metadata as opened.
class OpenFile {
 public:
  OpenFile(int fd, const struct stat& st) : fd_(fd), st_(st) {}
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), st_(other.st_) {}
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile();

  int fd() const { return fd_; }
  const struct stat& st() const { return st_; }

 private:
  int fd_;
  struct stat st_;
};

// Opens the technician's file for reading without blocking: links on the way are followed,
// a link at the end is read here and its target opened without following, so that the
// directory holding the file and the file itself are the ones `is_own` judges. Fails with
// "{text}: {system error}", or when `is_own` says so, with the refusal naming the local path.
vl_protocol::Result<OpenFile> open_for_download(std::string_view text, const std::filesystem::path& desktop,
                                                const IsOwn& is_own = {});

// Sends the file as FileChunk messages until its end, an error, a stalled window, the closing
// of the acknowledgement queue or `cancel`. Acknowledgements count only up to what was sent. Only regular
// files are sent; anything else is refused at once without blocking. Each read and send that
// returns, and each wait on the technician, ticks the calling thread's work watch.
void download(std::string_view text, const vl_protocol::Uuid& request_id, const session::SendFn& send,
              AckSource& acks, const std::atomic<bool>& cancel, const DownloadOptions& options);
// The same for a file already opened by open_for_download, or the error its opening gave.
void download(vl_protocol::Result<OpenFile> file, std::string_view text, const vl_protocol::Uuid& request_id,
              const session::SendFn& send, AckSource& acks, const std::atomic<bool>& cancel,
              const DownloadOptions& options);

}  // namespace vl_agent::files
