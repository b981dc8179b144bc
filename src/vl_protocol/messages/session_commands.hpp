// Session messages of remote commands, the command password gate, chat,
// Windows Update, software management and administrator commands. Plain values
// written and read only through SessionMsg; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vl_protocol/bytes.hpp"
#include "vl_protocol/elevated.hpp"
#include "vl_protocol/fields.hpp"
#include "vl_protocol/messages/session_records.hpp"
#include "vl_protocol/uuid.hpp"

namespace vl_protocol::messages {

// The command_id links the messages about one command: CancelCommand, CommandOutput and
// CommandExit carry the same field. Output can be spread over several chunks, so a receiver needs
// the identifier to put them together.
struct RunCommand {
  Uuid command_id;
  // Applies only to a value built in code; a message without "shell" does not fall back to Cmd,
  // because the field is required.
  Shell shell = Shell::Cmd;
  std::string command_text;
  std::uint32_t timeout_seconds = 0;
  bool operator==(const RunCommand&) const = default;
};

struct CancelCommand {
  Uuid command_id;
  bool operator==(const CancelCommand&) const = default;
};

struct CommandOutput {
  Uuid command_id;
  bool is_error = false;
  // Travels as JSON text rather than as Bytes. The JSON writer replaces invalid UTF-8 with U+FFFD,
  // so arbitrary binary output does not survive unchanged.
  std::string chunk;
  bool operator==(const CommandOutput&) const = default;
};

struct CommandExit {
  Uuid command_id;
  // Signed, so a Windows status such as 0xC0000005 appears as -1073741819 when converted to this
  // type.
  std::int32_t exit_code = 0;
  // Separate from exit_code, whose default of 0 could otherwise be taken for success; look at both
  // before reporting how a command ended.
  bool timed_out = false;
  bool operator==(const CommandExit&) const = default;
};

struct WindowsUpdateAction {
  Uuid command_id;
  WuMode mode = WuMode::Scan;
  bool operator==(const WindowsUpdateAction&) const = default;
};

// Two independent flags, so "no password set" and "password set but still locked" can be told
// apart even though unlocked may be false in both.
struct CommandPolicy {
  bool password_set = false;
  bool unlocked = false;
  bool operator==(const CommandPolicy&) const = default;
};

struct UnlockCommands {
  std::string password;
  bool operator==(const UnlockCommands&) const = default;
};

// The defaults describe a failed attempt. The struct does not tie its members together, so the
// sender has to keep ok, attempts_left and locked consistent.
struct UnlockResult {
  bool ok = false;
  std::uint32_t attempts_left = 0;
  bool locked = false;
  bool operator==(const UnlockResult&) const = default;
};

struct Chat {
  std::string from;
  std::string text;
  bool operator==(const Chat&) const = default;
};

// package_id and password may be left off the end of the array form.
struct Software {
  Uuid command_id;
  SoftwareOp op = SoftwareOp::List;
  // Optional because an operation such as List need not name a package. The length and character
  // rules for identifiers are in valid_package_id, apart from this record.
  std::optional<std::string> package_id;
  std::optional<std::string> password;
  bool operator==(const Software&) const = default;
};

struct ElevatedAvailable {
  bool available = false;
  std::optional<std::string> reason;
  bool operator==(const ElevatedAvailable&) const = default;
};

struct ElevatedChallengeRequest {
  Uuid request_id;
  bool operator==(const ElevatedChallengeRequest&) const = default;
};

// Answers the ElevatedChallengeRequest with the same request_id. Only error is optional: a reply
// that reports a failure still has to carry challenge, salt and iterations, even if they are empty
// or zero.
struct ElevatedChallenge {
  Uuid request_id;
  Bytes challenge;
  Bytes salt;
  std::uint32_t iterations = 0;
  std::optional<std::string> error;
  bool operator==(const ElevatedChallenge&) const = default;
};

// Carries a challenge together with a tag, but not the salt or iterations of ElevatedChallenge,
// and no request_id either. The challenge bytes are therefore the only value it has in common with
// that earlier message.
struct RunElevated {
  Uuid command_id;
  elevated::ElevatedKind kind;
  std::string body;
  Bytes challenge;
  Bytes tag;
  std::uint32_t timeout_seconds = 0;
  bool operator==(const RunElevated&) const = default;
};

// A single closing message with a flag and a text. Unlike CommandExit it has no exit code or
// timeout flag, so such details can only be given in message.
struct ElevatedResult {
  Uuid command_id;
  bool ok = false;
  std::string message;
  bool operator==(const ElevatedResult&) const = default;
};

}  // namespace vl_protocol::messages

namespace vl_protocol::fields {

template <>
struct Record<messages::RunCommand> {
  using T = messages::RunCommand;
  // This name is the tag in the JSON object's "type" member, as in
  // {"type":"RunCommand","commandId":...}. It has to stay the same at both ends, whatever the C++
  // struct is called.
  static constexpr std::string_view name = "RunCommand";
  static constexpr auto fields =
      std::make_tuple(req("commandId", &T::command_id), req("shell", &T::shell),
                      req("commandText", &T::command_text), req("timeoutSeconds", &T::timeout_seconds));
};

template <>
struct Record<messages::CancelCommand> {
  static constexpr std::string_view name = "CancelCommand";
  static constexpr auto fields = std::make_tuple(req("commandId", &messages::CancelCommand::command_id));
};

template <>
struct Record<messages::CommandOutput> {
  using T = messages::CommandOutput;
  static constexpr std::string_view name = "CommandOutput";
  static constexpr auto fields = std::make_tuple(req("commandId", &T::command_id),
                                                 req("isError", &T::is_error), req("chunk", &T::chunk));
};

template <>
struct Record<messages::CommandExit> {
  using T = messages::CommandExit;
  static constexpr std::string_view name = "CommandExit";
  // In the array form these follow the tag by position: identifier, exit code, then timeout flag.
  // Swapping entries changes that form even though the object form still reads the same.
  static constexpr auto fields = std::make_tuple(
      req("commandId", &T::command_id), req("exitCode", &T::exit_code), req("timedOut", &T::timed_out));
};

template <>
struct Record<messages::WindowsUpdateAction> {
  using T = messages::WindowsUpdateAction;
  static constexpr std::string_view name = "WindowsUpdateAction";
  static constexpr auto fields = std::make_tuple(req("commandId", &T::command_id), req("mode", &T::mode));
};

template <>
struct Record<messages::CommandPolicy> {
  using T = messages::CommandPolicy;
  static constexpr std::string_view name = "CommandPolicy";
  static constexpr auto fields =
      std::make_tuple(req("passwordSet", &T::password_set), req("unlocked", &T::unlocked));
};

template <>
struct Record<messages::UnlockCommands> {
  static constexpr std::string_view name = "UnlockCommands";
  static constexpr auto fields = std::make_tuple(req("password", &messages::UnlockCommands::password));
};

template <>
struct Record<messages::UnlockResult> {
  using T = messages::UnlockResult;
  static constexpr std::string_view name = "UnlockResult";
  static constexpr auto fields =
      std::make_tuple(req("ok", &T::ok), req("attemptsLeft", &T::attempts_left), req("locked", &T::locked));
};

template <>
struct Record<messages::Chat> {
  static constexpr std::string_view name = "Chat";
  static constexpr auto fields =
      std::make_tuple(req("from", &messages::Chat::from), req("text", &messages::Chat::text));
};

template <>
struct Record<messages::Software> {
  using T = messages::Software;
  static constexpr std::string_view name = "Software";
  // The optional entries stay last so that the array form can end early. A required field added
  // after them would force senders to fill both positions.
  static constexpr auto fields =
      std::make_tuple(req("commandId", &T::command_id), req("op", &T::op), opt("packageId", &T::package_id),
                      opt("password", &T::password));
};

template <>
struct Record<messages::ElevatedAvailable> {
  using T = messages::ElevatedAvailable;
  static constexpr std::string_view name = "ElevatedAvailable";
  // The reason goes through a helper from the session records instead of the plain opt used for
  // Software, so its optional handling is not interchangeable with that one. ElevatedChallenge
  // treats error the same way.
  static constexpr auto fields = std::make_tuple(req("available", &T::available),
                                                 messages::detail::opt_text_in_object("reason", &T::reason));
};

template <>
struct Record<messages::ElevatedChallengeRequest> {
  static constexpr std::string_view name = "ElevatedChallengeRequest";
  static constexpr auto fields =
      std::make_tuple(req("requestId", &messages::ElevatedChallengeRequest::request_id));
};

template <>
struct Record<messages::ElevatedChallenge> {
  using T = messages::ElevatedChallenge;
  static constexpr std::string_view name = "ElevatedChallenge";
  static constexpr auto fields = std::make_tuple(
      req("requestId", &T::request_id), req("challenge", &T::challenge), req("salt", &T::salt),
      req("iterations", &T::iterations), messages::detail::opt_text_in_object("error", &T::error));
};

template <>
struct Record<messages::RunElevated> {
  using T = messages::RunElevated;
  static constexpr std::string_view name = "RunElevated";
  // All six entries are required, so a command without its challenge or tag is refused as
  // incomplete while it is being read, before code that handles the message sees it.
  static constexpr auto fields = std::make_tuple(
      req("commandId", &T::command_id), req("kind", &T::kind), req("body", &T::body),
      req("challenge", &T::challenge), req("tag", &T::tag), req("timeoutSeconds", &T::timeout_seconds));
};

template <>
struct Record<messages::ElevatedResult> {
  using T = messages::ElevatedResult;
  static constexpr std::string_view name = "ElevatedResult";
  static constexpr auto fields =
      std::make_tuple(req("commandId", &T::command_id), req("ok", &T::ok), req("message", &T::message));
};

}  // namespace vl_protocol::fields
