// Session messages of Remote Desktop tunnels and file work (listing, download,
// upload, cancel). Plain values written and read only through SessionMsg; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vl_protocol/bytes.hpp"
#include "vl_protocol/fields.hpp"
#include "vl_protocol/messages/session_records.hpp"
#include "vl_protocol/uuid.hpp"

namespace vl_protocol::messages {

// target may be left off the end of the array form; none means the agent's own machine.
struct TunnelOpen {
  // The same number in TunnelOpened, TunnelData and TunnelClose tells which tunnel they belong to.
  std::uint32_t tunnel_id = 0;
  std::optional<std::string> target;
  bool operator==(const TunnelOpen&) const = default;
};

// Has no error field; of the tunnel messages only TunnelClose can carry a reason for failure.
struct TunnelOpened {
  std::uint32_t tunnel_id = 0;
  bool operator==(const TunnelOpened&) const = default;
};

// Holds no offset or sequence number, so the bytes of one tunnel make sense only if its messages
// are handled in the order they were sent.
struct TunnelData {
  std::uint32_t tunnel_id = 0;
  Bytes data;
  bool operator==(const TunnelData&) const = default;
};

struct TunnelClose {
  std::uint32_t tunnel_id = 0;
  // None is a plain close; a text gives the reason.
  std::optional<std::string> error;
  bool operator==(const TunnelClose&) const = default;
};

struct FileList {
  Uuid request_id;
  std::string path;
  bool operator==(const FileList&) const = default;
};

// An empty directory and a failed listing may both have no entries; error tells them apart.
struct FileListResult {
  Uuid request_id;
  std::string path;
  std::vector<FileEntry> entries;
  std::optional<std::string> error;
  bool operator==(const FileListResult&) const = default;
};

// Has no offset, so a request cannot ask to start partway through the file. The data comes back as
// FileChunk messages with the same request_id.
struct FileDownload {
  Uuid request_id;
  std::string path;
  bool operator==(const FileDownload&) const = default;
};

// One piece of a download. With a total of 10 and pieces of 4 bytes, the offsets are 0, 4 and 8,
// the last piece holds 2 bytes and has eof set. The 64-bit fields leave room for files over 4 GiB.
struct FileChunk {
  Uuid request_id;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  Bytes data;
  // An explicit end mark also lets an empty file travel as a single chunk without data.
  bool eof = false;
  std::optional<std::string> error;
  bool operator==(const FileChunk&) const = default;
};

// Many chunks share one request_id, so offset is needed to tell how far the transfer has come.
struct FileAck {
  Uuid request_id;
  std::uint64_t offset = 0;
  bool operator==(const FileAck&) const = default;
};

// Each piece repeats the path, as no separate message opens an upload. There is no total either,
// unlike FileChunk, so eof is the only sign that the file is complete.
struct FileUpload {
  Uuid request_id;
  std::string path;
  std::uint64_t offset = 0;
  Bytes data;
  bool eof = false;
  bool operator==(const FileUpload&) const = default;
};

// ok starts as false, so a result that was never filled in reads as a failure. Nothing here ties
// ok to error; set both to agree.
struct FileUploadResult {
  Uuid request_id;
  std::uint64_t offset = 0;
  bool ok = false;
  std::optional<std::string> error;
  bool operator==(const FileUploadResult&) const = default;
};

// Only the id says what to stop, so requests running at the same time must not share one.
struct FileCancel {
  Uuid request_id;
  bool operator==(const FileCancel&) const = default;
};

}  // namespace vl_protocol::messages

namespace vl_protocol::fields {

template <>
struct Record<messages::TunnelOpen> {
  using T = messages::TunnelOpen;
  static constexpr std::string_view name = "TunnelOpen";
  // target has to stay last, since only the end of the array form can be left off: tunnel 7
  // without a target may be sent as just the 7.
  static constexpr auto fields = std::make_tuple(req("tunnelId", &T::tunnel_id), opt("target", &T::target));
};

template <>
struct Record<messages::TunnelOpened> {
  static constexpr std::string_view name = "TunnelOpened";
  static constexpr auto fields = std::make_tuple(req("tunnelId", &messages::TunnelOpened::tunnel_id));
};

template <>
struct Record<messages::TunnelData> {
  using T = messages::TunnelData;
  static constexpr std::string_view name = "TunnelData";
  static constexpr auto fields = std::make_tuple(req("tunnelId", &T::tunnel_id), req("data", &T::data));
};

template <>
struct Record<messages::TunnelClose> {
  using T = messages::TunnelClose;
  static constexpr std::string_view name = "TunnelClose";
  // Unlike target in TunnelOpen, error cannot be dropped from the array form: a plain close of
  // tunnel 7 is 7 followed by null.
  static constexpr auto fields = std::make_tuple(req("tunnelId", &T::tunnel_id),
                                                 messages::detail::opt_text_in_object("error", &T::error));
};

template <>
struct Record<messages::FileList> {
  using T = messages::FileList;
  static constexpr std::string_view name = "FileList";
  static constexpr auto fields = std::make_tuple(req("requestId", &T::request_id), req("path", &T::path));
};

template <>
struct Record<messages::FileListResult> {
  using T = messages::FileListResult;
  static constexpr std::string_view name = "FileListResult";
  static constexpr auto fields =
      std::make_tuple(req("requestId", &T::request_id), req("path", &T::path), req("entries", &T::entries),
                      messages::detail::opt_text_in_object("error", &T::error));
};

template <>
struct Record<messages::FileDownload> {
  using T = messages::FileDownload;
  static constexpr std::string_view name = "FileDownload";
  static constexpr auto fields = std::make_tuple(req("requestId", &T::request_id), req("path", &T::path));
};

template <>
struct Record<messages::FileChunk> {
  using T = messages::FileChunk;
  static constexpr std::string_view name = "FileChunk";
  // The array form has six elements in this order, with null at the end when there is no error. A
  // new field put in the middle would shift those after it.
  static constexpr auto fields = std::make_tuple(
      req("requestId", &T::request_id), req("offset", &T::offset), req("total", &T::total),
      req("data", &T::data), req("eof", &T::eof), messages::detail::opt_text_in_object("error", &T::error));
};

template <>
struct Record<messages::FileAck> {
  using T = messages::FileAck;
  static constexpr std::string_view name = "FileAck";
  static constexpr auto fields = std::make_tuple(req("requestId", &T::request_id), req("offset", &T::offset));
};

template <>
struct Record<messages::FileUpload> {
  using T = messages::FileUpload;
  static constexpr std::string_view name = "FileUpload";
  // All five are required on each piece, so a later one without its path is not completed from the
  // first.
  static constexpr auto fields =
      std::make_tuple(req("requestId", &T::request_id), req("path", &T::path), req("offset", &T::offset),
                      req("data", &T::data), req("eof", &T::eof));
};

template <>
struct Record<messages::FileUploadResult> {
  using T = messages::FileUploadResult;
  static constexpr std::string_view name = "FileUploadResult";
  static constexpr auto fields =
      std::make_tuple(req("requestId", &T::request_id), req("offset", &T::offset), req("ok", &T::ok),
                      messages::detail::opt_text_in_object("error", &T::error));
};

template <>
struct Record<messages::FileCancel> {
  static constexpr std::string_view name = "FileCancel";
  static constexpr auto fields = std::make_tuple(req("requestId", &messages::FileCancel::request_id));
};

}  // namespace vl_protocol::fields
