#include "vl_agent/platform/x11/clipboard_xcb.hpp"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "vl_agent/runtime/thread_name.hpp"
#include "vl_protocol/utf8.hpp"

namespace vl_agent::platform::x11 {

namespace {

using vl_protocol::err;
using vl_protocol::Result;
using Clock = std::chrono::steady_clock;

// How long a reader waits for the owner's next answer (each answer, each INCR piece):
// a healthy owner answers in milliseconds; a hung one must not hold the request forever.
constexpr auto kAnswerTimeout = std::chrono::seconds(3);
// An INCR transfer whose reader stops taking pieces for this long is abandoned.
constexpr auto kTransferIdleTimeout = std::chrono::seconds(10);

constexpr std::string_view kPropertyName = "VL_CLIPBOARD";

ClipboardError failed(std::string text) {
  return {ClipboardError::Kind::Failed, std::move(text)};
}
ClipboardError no_text(std::string text) {
  return {ClipboardError::Kind::NoText, std::move(text)};
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;
using EventPtr = XcbPtr<xcb_generic_event_t>;

std::uint8_t event_type(const xcb_generic_event_t& ev) {
  return ev.response_type & 0x7f;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) vl_protocol::utf8::append(out, static_cast<unsigned char>(c));
  return out;
}

// Characters outside Latin-1 become "?" for the few clients that still ask for STRING.
std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto d = vl_protocol::utf8::decode(text);
    const std::size_t len = d ? d->length : vl_protocol::utf8::invalid_prefix_length(text);
    out.push_back(d && d->code_point < 0x100 ? static_cast<char>(d->code_point) : '?');
    text.remove_prefix(len);
  }
  return out;
}

// One connection with a hidden window of its own, and the atoms both sides need.
class Link {
 public:
  static Result<std::unique_ptr<Link>, ClipboardError> open(const std::string& display) {
    if (display.empty()) return err(failed("no X display"));
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &screen_number);
    auto link = std::unique_ptr<Link>(new Link(c));
    if (xcb_connection_has_error(c)) return err(failed("cannot open the X display " + display));
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return err(failed("the X display has no such screen"));
    link->window_ = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, link->window_, it.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    const std::array<std::string_view, 9> names = {
        "CLIPBOARD", "TARGETS",   "UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT",
        "INCR",      "TIMESTAMP", kPropertyName};
    std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
    for (std::size_t i = 0; i < names.size(); ++i)
      cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(names[i].size()), names[i].data());
    std::array<xcb_atom_t, names.size()> atoms{};
    for (std::size_t i = 0; i < names.size(); ++i) {
      XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
      if (!reply) return err(failed("the X display connection was lost"));
      atoms[i] = reply->atom;
    }
    link->clipboard = atoms[0];
    link->targets = atoms[1];
    link->utf8_string = atoms[2];
    link->text_plain_utf8 = atoms[3];
    link->string = atoms[4];
    link->text = atoms[5];
    link->incr = atoms[6];
    link->timestamp = atoms[7];
    link->property = atoms[8];
    return link;
  }

  ~Link() { xcb_disconnect(c_); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  xcb_connection_t* c() const { return c_; }
  xcb_window_t window() const { return window_; }
  bool broken() const { return xcb_connection_has_error(c_) != 0; }

  // The next event, waiting at most until `deadline`; none on time-out or a lost connection.
  EventPtr next_event(Clock::time_point deadline) {
    for (;;) {
      if (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) return EventPtr(ev);
      if (broken()) return nullptr;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd pfd{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000 * 60)));
    }
  }

  // Waits, at most until `deadline`, for the server to answer a request sent after all the
  // others: it has then applied them. The server drops what it has not yet read from a
  // client that hangs up, so a connection closed at once can lose its last requests.
  void settle(Clock::time_point deadline) {
    const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(c_);
    xcb_flush(c_);
    for (;;) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (broken()) return;
      // Only a look for events reads from the socket; what comes now is of no use.
      while (EventPtr ev{xcb_poll_for_event(c_)}) {
      }
      if (xcb_poll_for_reply(c_, cookie.sequence, &reply, &error) != 0) {
        std::free(reply);
        std::free(error);
        return;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return;
      pollfd pfd{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(left));
    }
  }

  // The server's current time, read from the property change it reports: selection
  // requests and ownership should carry a real timestamp, not CurrentTime.
  std::optional<xcb_timestamp_t> server_time() {
    xcb_change_property(c_, XCB_PROP_MODE_APPEND, window_, property, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(c_);
    const auto deadline = Clock::now() + kAnswerTimeout;
    while (EventPtr ev = next_event(deadline)) {
      if (event_type(*ev) != XCB_PROPERTY_NOTIFY) continue;
      const auto* pn = reinterpret_cast<const xcb_property_notify_event_t*>(ev.get());
      if (pn->window == window_ && pn->atom == property) return pn->time;
    }
    return std::nullopt;
  }

  xcb_atom_t clipboard = XCB_NONE;
  xcb_atom_t targets = XCB_NONE;
  xcb_atom_t utf8_string = XCB_NONE;
  xcb_atom_t text_plain_utf8 = XCB_NONE;
  xcb_atom_t string = XCB_NONE;
  xcb_atom_t text = XCB_NONE;
  xcb_atom_t incr = XCB_NONE;
  xcb_atom_t timestamp = XCB_NONE;
  xcb_atom_t property = XCB_NONE;

 private:
  explicit Link(xcb_connection_t* c) : c_(c) {}
  xcb_connection_t* c_;
  xcb_window_t window_ = XCB_NONE;
};

struct PropertyData {
  xcb_atom_t type = XCB_NONE;
  std::uint8_t format = 0;
  std::string bytes;
};

// Reads and deletes our window's transfer property, at most `limit` bytes of it.
std::optional<PropertyData> take_property(Link& link, std::size_t limit) {
  const auto words = static_cast<std::uint32_t>(limit / 4 + 1);
  XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      link.c(),
      xcb_get_property(link.c(), 1, link.window(), link.property, XCB_GET_PROPERTY_TYPE_ANY, 0, words),
      nullptr));
  if (!reply) return std::nullopt;
  PropertyData out;
  out.type = reply->type;
  out.format = reply->format;
  const auto len = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
  const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
  out.bytes.assign(data, std::min(len, limit));
  if (reply->bytes_after > 0) {
    // Too large to keep: a delete flag is honoured only when everything was read, so
    // delete explicitly to let the owner finish.
    xcb_delete_property(link.c(), link.window(), link.property);
    xcb_flush(link.c());
  }
  return out;
}

class XcbClipboard final : public Clipboard {
 public:
  XcbClipboard(std::unique_ptr<Link> link, std::string display)
      : link_(std::move(link)), display_(std::move(display)) {}

  Result<std::string, ClipboardError> get_text() override {
    Link& l = *link_;
    XcbPtr<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(l.c(), xcb_get_selection_owner(l.c(), l.clipboard), nullptr));
    if (!owner) return err(failed("the X display connection was lost"));
    if (owner->owner == XCB_NONE) return err(no_text("the clipboard is empty"));
    const auto time = l.server_time();
    if (!time) return err(failed("the X display did not answer"));

    xcb_atom_t target = l.utf8_string;
    auto offered = convert(l.targets, *time, 64 * 1024);
    if (!offered) return err(offered.error());
    // An owner that cannot list its targets is still asked for UTF-8 text.
    if (offered->has_value() && offered->value().format == 32) {
      const auto& bytes = offered->value().bytes;
      std::vector<xcb_atom_t> atoms(bytes.size() / sizeof(xcb_atom_t));
      std::memcpy(atoms.data(), bytes.data(), atoms.size() * sizeof(xcb_atom_t));
      const auto has = [&](xcb_atom_t a) { return std::find(atoms.begin(), atoms.end(), a) != atoms.end(); };
      if (has(l.utf8_string)) {
        target = l.utf8_string;
      } else if (has(l.text_plain_utf8)) {
        target = l.text_plain_utf8;
      } else if (has(l.string)) {
        target = l.string;
      } else {
        return err(no_text("the clipboard holds no text"));
      }
    }

    auto data = convert(target, *time, kClipboardReadLimit);
    if (!data) return err(data.error());
    if (!data->has_value()) return err(no_text("the clipboard owner offers no text"));
    PropertyData& got = data->value();
    if (got.type == l.string) return latin1_to_utf8(got.bytes);
    return vl_protocol::utf8::sanitize(got.bytes);
  }

  Result<void, ClipboardError> set_text(std::string text) override;

 private:
  // Asks the owner for `target`; none when it refuses the conversion.
  Result<std::optional<PropertyData>, ClipboardError> convert(xcb_atom_t target, xcb_timestamp_t time,
                                                              std::size_t limit) {
    Link& l = *link_;
    xcb_delete_property(l.c(), l.window(), l.property);
    xcb_convert_selection(l.c(), l.window(), l.clipboard, target, l.property, time);
    xcb_flush(l.c());
    auto deadline = Clock::now() + kAnswerTimeout;
    for (;;) {
      EventPtr ev = l.next_event(deadline);
      if (!ev) return err(answer_failure());
      if (event_type(*ev) != XCB_SELECTION_NOTIFY) continue;
      const auto* sn = reinterpret_cast<const xcb_selection_notify_event_t*>(ev.get());
      if (sn->requestor != l.window() || sn->selection != l.clipboard || sn->target != target) continue;
      if (sn->property == XCB_NONE) return std::optional<PropertyData>();
      break;
    }
    auto first = take_property(l, limit);
    if (!first) return err(answer_failure());
    if (first->type != l.incr) return std::optional<PropertyData>(std::move(*first));

    // INCR: the owner writes one piece each time we delete the previous one; an empty
    // piece ends the transfer. Taking the INCR property above already asked for the first.
    PropertyData all;
    for (;;) {
      deadline = Clock::now() + kAnswerTimeout;
      EventPtr ev = l.next_event(deadline);
      if (!ev) return err(answer_failure());
      if (event_type(*ev) != XCB_PROPERTY_NOTIFY) continue;
      const auto* pn = reinterpret_cast<const xcb_property_notify_event_t*>(ev.get());
      if (pn->window != l.window() || pn->atom != l.property || pn->state != XCB_PROPERTY_NEW_VALUE) continue;
      auto piece = take_property(l, limit - all.bytes.size());
      if (!piece) return err(answer_failure());
      if (piece->bytes.empty()) break;
      all.type = piece->type;
      all.format = piece->format;
      all.bytes += piece->bytes;
      // Enough kept: stop here rather than hold the rest of an unbounded text.
      if (all.bytes.size() >= limit) break;
    }
    return std::optional<PropertyData>(std::move(all));
  }

  ClipboardError answer_failure() const {
    return failed(link_->broken() ? "the X display connection was lost"
                                  : "the clipboard owner did not answer");
  }

  std::unique_ptr<Link> link_;
  std::string display_;
};

// Serves one text as the CLIPBOARD selection from its own connection until another client
// takes the selection (then it finishes any transfer in progress) or the display goes away.
class Owner {
 public:
  Owner(std::unique_ptr<Link> link, std::string text) : link_(std::move(link)), text_(std::move(text)) {}

  // Takes the selection; true when the server confirms this window as its owner.
  bool acquire() {
    Link& l = *link_;
    const auto time = l.server_time();
    if (!time) return false;
    time_ = *time;
    xcb_set_selection_owner(l.c(), l.window(), l.clipboard, time_);
    XcbPtr<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(l.c(), xcb_get_selection_owner(l.c(), l.clipboard), nullptr));
    return owner && owner->owner == l.window();
  }

  // Serves until the selection is lost and every transfer is done, then waits for the
  // server to apply the last answers before the connection closes.
  void serve() {
    Link& l = *link_;
    serve_until_done();
    l.settle(Clock::now() + kAnswerTimeout);
  }

 private:
  void serve_until_done() {
    Link& l = *link_;
    const std::size_t max_request = static_cast<std::size_t>(xcb_get_maximum_request_length(l.c())) * 4 -
                                    sizeof(xcb_change_property_request_t);
    chunk_ = std::min(kSelectionChunkBytes, max_request);
    while (!(lost_ && transfers_.empty())) {
      const auto deadline = transfers_.empty() ? Clock::now() + std::chrono::hours(24)
                                               : oldest_activity() + kTransferIdleTimeout;
      EventPtr ev = l.next_event(deadline);
      if (l.broken()) return;
      if (!ev) {
        drop_idle_transfers();
        continue;
      }
      switch (event_type(*ev)) {
        case XCB_SELECTION_REQUEST:
          on_request(*reinterpret_cast<const xcb_selection_request_event_t*>(ev.get()));
          break;
        case XCB_PROPERTY_NOTIFY:
          on_property(*reinterpret_cast<const xcb_property_notify_event_t*>(ev.get()));
          break;
        case XCB_SELECTION_CLEAR:
          if (reinterpret_cast<const xcb_selection_clear_event_t*>(ev.get())->selection == l.clipboard)
            lost_ = true;
          break;
        default:
          break;
      }
      xcb_flush(l.c());
    }
  }

  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::string_view data;
    std::size_t offset = 0;
    Clock::time_point last_activity;
  };

  void notify(const xcb_selection_request_event_t& req, xcb_atom_t property) {
    xcb_selection_notify_event_t ev{};
    ev.response_type = XCB_SELECTION_NOTIFY;
    ev.time = req.time;
    ev.requestor = req.requestor;
    ev.selection = req.selection;
    ev.target = req.target;
    ev.property = property;
    xcb_send_event(link_->c(), 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  }

  void on_request(const xcb_selection_request_event_t& req) {
    Link& l = *link_;
    // Clients from before ICCCM 2 name no property: the target's name is used instead.
    const xcb_atom_t property = req.property != XCB_NONE ? req.property : req.target;
    if (lost_ || req.selection != l.clipboard || req.owner != l.window()) return notify(req, XCB_NONE);
    if (req.target == l.targets) {
      const std::array<xcb_atom_t, 6> offered = {l.targets,         l.timestamp, l.utf8_string,
                                                 l.text_plain_utf8, l.string,    l.text};
      xcb_change_property(l.c(), XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(offered.size()), offered.data());
      return notify(req, property);
    }
    if (req.target == l.timestamp) {
      xcb_change_property(l.c(), XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_INTEGER, 32, 1,
                          &time_);
      return notify(req, property);
    }
    if (req.target == l.utf8_string || req.target == l.text_plain_utf8 || req.target == l.text) {
      const xcb_atom_t type = req.target == l.text ? l.utf8_string : req.target;
      return send(req, property, type, text_);
    }
    if (req.target == l.string) {
      if (!latin1_) latin1_ = utf8_to_latin1(text_);
      return send(req, property, l.string, *latin1_);
    }
    notify(req, XCB_NONE);
  }

  void send(const xcb_selection_request_event_t& req, xcb_atom_t property, xcb_atom_t type,
            std::string_view data) {
    Link& l = *link_;
    if (data.size() <= chunk_) {
      xcb_change_property(l.c(), XCB_PROP_MODE_REPLACE, req.requestor, property, type, 8,
                          static_cast<std::uint32_t>(data.size()), data.data());
      return notify(req, property);
    }
    // Piece by piece: watch the requestor's window for the deletes that ask for more.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(l.c(), req.requestor, XCB_CW_EVENT_MASK, &mask);
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), UINT32_MAX));
    xcb_change_property(l.c(), XCB_PROP_MODE_REPLACE, req.requestor, property, l.incr, 32, 1, &size);
    notify(req, property);
    std::erase_if(transfers_,
                  [&](const Transfer& t) { return t.requestor == req.requestor && t.property == property; });
    transfers_.push_back({req.requestor, property, type, data, 0, Clock::now()});
  }

  void on_property(const xcb_property_notify_event_t& ev) {
    if (ev.state != XCB_PROPERTY_DELETE) return;
    const auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == ev.window && t.property == ev.atom;
    });
    if (it == transfers_.end()) return;
    Link& l = *link_;
    const std::size_t n = std::min(chunk_, it->data.size() - it->offset);
    xcb_change_property(l.c(), XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                        static_cast<std::uint32_t>(n), it->data.data() + it->offset);
    it->last_activity = Clock::now();
    // The empty piece closes the transfer.
    if (n == 0) {
      finish(it);
      return;
    }
    it->offset += n;
  }

  void finish(std::vector<Transfer>::iterator it) {
    const xcb_window_t requestor = it->requestor;
    transfers_.erase(it);
    const bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                  [&](const Transfer& t) { return t.requestor == requestor; });
    if (!more) {
      const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
      xcb_change_window_attributes(link_->c(), requestor, XCB_CW_EVENT_MASK, &none);
    }
  }

  Clock::time_point oldest_activity() const {
    Clock::time_point oldest = Clock::time_point::max();
    for (const auto& t : transfers_) oldest = std::min(oldest, t.last_activity);
    return oldest;
  }

  void drop_idle_transfers() {
    const auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (now - it->last_activity >= kTransferIdleTimeout) {
        finish(it);
        it = transfers_.begin();
      } else {
        ++it;
      }
    }
  }

  std::unique_ptr<Link> link_;
  std::string text_;
  std::optional<std::string> latin1_;
  xcb_timestamp_t time_ = XCB_CURRENT_TIME;
  std::size_t chunk_ = kSelectionChunkBytes;
  bool lost_ = false;
  std::vector<Transfer> transfers_;
};

Result<void, ClipboardError> XcbClipboard::set_text(std::string text) {
  auto link = Link::open(display_);
  if (!link) return err(link.error());
  auto owner = std::make_shared<Owner>(std::move(link).value(), std::move(text));
  auto taken = std::make_shared<std::promise<bool>>();
  auto answer = taken->get_future();
  try {
    std::thread([owner, taken] {
      runtime::name_this_thread("clipboard-own");
      const bool ok = owner->acquire();
      taken->set_value(ok);
      if (ok) owner->serve();
    }).detach();
  } catch (const std::system_error&) {
    return err(failed("failed to spawn thread"));
  }
  if (answer.wait_for(kAnswerTimeout * 2) != std::future_status::ready) {
    return err(failed("the X display did not answer"));
  }
  if (!answer.get()) return err(failed("could not take the clipboard"));
  return {};
}

}  // namespace

Result<std::unique_ptr<Clipboard>, ClipboardError> open_xcb_clipboard(const std::string& display) {
  auto link = Link::open(display);
  if (!link) return err(link.error());
  return std::unique_ptr<Clipboard>(new XcbClipboard(std::move(link).value(), display));
}

}  // namespace vl_agent::platform::x11
