// One message between agent and technician inside a session: the tagged union
// of the 44 variants, written as one compact JSON object {"type":"Tag",...} and
// read from that object (tag anywhere) or from the array form ["Tag",...].
// The session cipher is its one writer and reader. Pure values; any thread.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "vl_protocol/fields.hpp"
#include "vl_protocol/messages/session_commands.hpp"
#include "vl_protocol/messages/session_records.hpp"
#include "vl_protocol/messages/session_screen.hpp"
#include "vl_protocol/messages/session_transfer.hpp"
#include "vl_protocol/result.hpp"

namespace vl_protocol::messages {

struct SessionMsg {
  // In tag-table order: the index fixes the order of names in the unknown-variant text.
  using Variant =
      std::variant<Ping, Pong, ScreenInfo, ScreenFrame, FrameAck, SelectMonitor, InputEvent, RunCommand,
                   CancelCommand, CommandOutput, CommandExit, WindowsUpdateAction, ControlMode, CommandPolicy,
                   UnlockCommands, UnlockResult, SecureDesktopStatus, Chat, TunnelOpen, TunnelOpened,
                   TunnelData, TunnelClose, TypeText, SessionFeatures, Software, FileList, FileListResult,
                   FileDownload, FileChunk, FileAck, FileUpload, FileUploadResult, FileCancel, ClipboardGet,
                   ClipboardText, ClipboardSet, QuickAction, SetQuality, CursorShape, ElevatedAvailable,
                   ElevatedChallengeRequest, ElevatedChallenge, RunElevated, ElevatedResult>;

  Variant msg;

  SessionMsg() = default;
  template <class T>
  requires(std::is_constructible_v<Variant, T&&> && !std::is_same_v<std::remove_cvref_t<T>, SessionMsg>)
      SessionMsg(T&& value)
      : msg(std::forward<T>(value)) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&msg);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&msg);
  }

  // Appends the compact object form; never fails.
  void serialize(std::string& out) const;
  // Reads one whole message; the error is the reader's text ("missing field `n`", ...).
  static Result<SessionMsg> deserialize(std::string_view text);

  bool operator==(const SessionMsg&) const = default;
};

static_assert(std::variant_size_v<SessionMsg::Variant> == 44);

}  // namespace vl_protocol::messages
