// The two message kinds between the engine and a front end (the window or the local
// channel): events the engine reports (UiEvent, on a blocking queue the front end drains)
// and commands the front end gives (UiCmd, on an asynchronous queue the engine task
// reads). Plain values; any thread.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vl_agent/runtime/async_queue.hpp"
#include "vl_agent/runtime/queue.hpp"
#include "vl_protocol/dial/verifier.hpp"
#include "vl_protocol/messages/branding.hpp"
#include "vl_protocol/messages/end_reason.hpp"
#include "vl_protocol/time.hpp"
#include "vl_protocol/uuid.hpp"

namespace vl_agent::net {

struct UiEvent {
  // Connection state text; `connected` only from the hub's Registered.
  struct Connection {
    bool connected = false;
    std::string text;
    bool operator==(const Connection&) const = default;
  };
  // A technician asks for a session and waits for the user's answer.
  struct Consent {
    vl_protocol::Uuid session_id;
    std::string tech_name;
    std::string reason;
    std::vector<std::string> features;  // display labels
    bool operator==(const Consent&) const = default;
  };
  struct Code {
    std::string code;
    vl_protocol::time::Timestamp expires_at;
    bool operator==(const Code&) const = default;
  };
  struct Started {
    std::string tech_name;
    bool unattended = false;
    bool screen = false;
    bool operator==(const Started&) const = default;
  };
  struct Ended {
    vl_protocol::messages::EndReason reason = vl_protocol::messages::EndReason::Error;
    bool operator==(const Ended&) const = default;
  };
  struct SecureDesktop {
    bool active = false;
    bool operator==(const SecureDesktop&) const = default;
  };
  // One line for the user about what the technician does.
  struct Activity {
    std::string text;
    bool operator==(const Activity&) const = default;
  };
  struct Branding {
    vl_protocol::messages::Branding branding;
    bool operator==(const Branding&) const = default;
  };
  struct Chat {
    bool mine = false;
    std::string from;
    std::string text;
    bool operator==(const Chat&) const = default;
  };
  struct Elevated {
    bool running = false;
    bool operator==(const Elevated&) const = default;
  };
  // The server's certificate was refused; the front end may offer to trust it.
  struct Untrusted {
    std::string server;
    vl_protocol::dial::UntrustedCert cert;
    bool operator==(const Untrusted&) const = default;
  };
  struct Registered {
    std::string id;
    bool quick = false;
    bool enroll = false;
    std::string company;
    bool operator==(const Registered&) const = default;
  };
  struct EnrollInvite {
    vl_protocol::Uuid invite_id;
    std::string company;
    std::string tenant_name;
    std::string tech_name;
    vl_protocol::time::Timestamp expires_at;
    bool operator==(const EnrollInvite&) const = default;
  };
  struct Enrollment {
    bool ok = false;
    bool managed = false;
    std::string company;
    std::string message;
    bool operator==(const Enrollment&) const = default;
  };

  // In tag order.
  using Variant = std::variant<Connection, Consent, Code, Started, Ended, SecureDesktop, Activity, Branding,
                               Chat, Elevated, Untrusted, Registered, EnrollInvite, Enrollment>;
  Variant value;

  template <class T>
  requires(std::is_constructible_v<Variant, T&&> && !std::is_same_v<std::remove_cvref_t<T>, UiEvent>)
      UiEvent(T&& v)
      : value(std::forward<T>(v)) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const UiEvent&) const = default;
};

struct UiCmd {
  struct Accept {
    vl_protocol::Uuid session_id;
    bool operator==(const Accept&) const = default;
  };
  struct Deny {
    vl_protocol::Uuid session_id;
    bool operator==(const Deny&) const = default;
  };
  // End the session, the pending request or the prompt.
  struct Disconnect {
    bool operator==(const Disconnect&) const = default;
  };
  struct SetViewOnly {
    bool view_only = false;
    bool operator==(const SetViewOnly&) const = default;
  };
  struct SendChat {
    std::string text;
    bool operator==(const SendChat&) const = default;
  };
  // An empty message cancels the request.
  struct RequestHelp {
    std::string message;
    bool operator==(const RequestHelp&) const = default;
  };
  // Trust a refused server certificate; acted on only while waiting to reconnect.
  struct TrustCert {
    std::vector<std::string> entries;
    bool operator==(const TrustCert&) const = default;
  };
  struct EnrollAnswer {
    vl_protocol::Uuid invite_id;
    bool accepted = false;
    bool operator==(const EnrollAnswer&) const = default;
  };
  struct EnrollCode {
    std::string code;
    bool operator==(const EnrollCode&) const = default;
  };

  // In tag order.
  using Variant = std::variant<Accept, Deny, Disconnect, SetViewOnly, SendChat, RequestHelp, TrustCert,
                               EnrollAnswer, EnrollCode>;
  Variant value;

  template <class T>
  requires(std::is_constructible_v<Variant, T&&> && !std::is_same_v<std::remove_cvref_t<T>, UiCmd>)
      UiCmd(T&& v)
      : value(std::forward<T>(v)) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const UiCmd&) const = default;
};

// Events: many producers (engine, session tasks, threads), one front end that blocks or polls.
using UiEventQueue = runtime::BlockingQueue<UiEvent>;
using UiEventSender = runtime::Sender<UiEvent>;
// Commands: the front end sends, the engine task awaits; closing it ends the engine task.
using UiCmdQueue = runtime::AsyncQueue<UiCmd>;
using UiCmdSender = runtime::Sender<UiCmd>;
using UiCmdReceiver = runtime::AsyncReceiver<UiCmd>;

}  // namespace vl_agent::net
