/*
 * Draws the agent's whole window anew each frame from the application state and turns clicks into
 * calls on AgentApp. frame() sets the order: news is taken in first, then branding, then the
 * dialogs, then one panel whose content follows the current screen. Text fields write straight
 * into the state through edit(), while decisions go through AgentApp's methods. Widgets pass
 * through small helpers that also record them in the trace, which reads the toolkit's last item
 * and so has to follow each widget directly. The logo texture and the toolkit's copy of a password
 * are kept between frames and released here.
 */
#include "vl_agent/ui/view.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <set>

#include "vl_agent/ui/embedded.hpp"
#include "vl_agent/ui/format.hpp"
#include "vl_agent/ui/open_url.hpp"
#include "vl_protocol/dial/trust.hpp"

namespace vl_agent::ui {

namespace {

constexpr ImU32 rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return IM_COL32(r, g, b, 255);
}
ImU32 rgb(Colour c) {
  return rgb(c.r, c.g, c.b);
}
ImVec4 vec(ImU32 c) {
  return ImGui::ColorConvertU32ToFloat4(c);
}

constexpr ImU32 kReady = rgb(40, 160, 70);
constexpr ImU32 kGrey = rgb(160, 160, 160);
constexpr ImU32 kNotice = rgb(200, 120, 0);
constexpr ImU32 kGood = rgb(22, 163, 74);
constexpr ImU32 kBad = rgb(255, 0, 0);
constexpr ImU32 kWarning = rgb(217, 119, 6);
constexpr ImU32 kBannerTitle = rgb(210, 40, 40);
constexpr ImU32 kDanger = rgb(200, 30, 30);
constexpr ImU32 kSecureDesktop = rgb(200, 120, 0);
constexpr ImU32 kWhite = rgb(255, 255, 255);
constexpr ImU32 kHover = rgb(0xDB, 0xEA, 0xFE);

// Widths of the dialogs' bodies.
constexpr float kTrustBodyWidth = 500.0F;
constexpr float kInviteBodyWidth = 480.0F;
constexpr float kChatHeight = 200.0F;

template <class T>
void cleanse(ImVector<T>& v) {
  // Capacity, not Size: the allocated tail can still hold characters of an earlier, longer text. A
  // vector that never allocated has null Data.
  if (v.Data != nullptr) OPENSSL_cleanse(v.Data, sizeof(T) * static_cast<std::size_t>(v.Capacity));
}

// The toolkit edits a field in a copy of its own, with an undo history. A password's copy
// lives only while its field is being edited: it is overwritten once the field lets go (the
// password was saved, or the section closed).
void forget_password_edit(const std::set<ImGuiID>& password_fields) {
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (g == nullptr) return;
  ImGuiInputTextState& edit = g->InputTextState;
  // Three cases leave the copy alone: no edit state exists, it belongs to an ordinary field, or
  // the password field is still active and the user is typing in it.
  if (edit.ID == 0 || password_fields.count(edit.ID) == 0 || edit.ID == g->ActiveId) return;
  cleanse(edit.TextW);
  cleanse(edit.TextA);
  cleanse(edit.InitialTextA);
  // The undo history inside Stb keeps typed and deleted characters, so it is wiped along with the
  // buffers.
  OPENSSL_cleanse(&edit.Stb, sizeof(edit.Stb));
  // Frees the buffers, so it has to come after the wiping; freed memory could no longer be
  // overwritten.
  edit.ClearFreeMemory();
  edit.CurLenW = edit.CurLenA = 0;
  edit.TextAIsValid = false;
  edit.Flags = 0;
  // With ID 0 the next call returns at the first test instead of wiping again.
  edit.ID = 0;
}

// Only the selection colour lives in the toolkit's global style; the link colour goes back to the
// caller, which passes it with the link's text.
void set_colours(Colour accent, Colour primary, ImU32& link) {
  ImGuiStyle& style = ImGui::GetStyle();
  style.Colors[ImGuiCol_TextSelectedBg] = vec(rgb(accent));
  link = rgb(primary);
}

}  // namespace

void install_base_style() {
  // Sets the whole colour table, so it has to run before the single colours below are replaced.
  ImGui::StyleColorsLight();
  ImGuiStyle& style = ImGui::GetStyle();
  // Tighter than the toolkit's spacing: the idle screen fits 460 x 300 points.
  style.ItemSpacing = ImVec2(8.0F, 3.0F);
  style.FramePadding = ImVec2(5.0F, 2.0F);
  style.WindowPadding = ImVec2(10.0F, 8.0F);
  const auto defaults = vl_protocol::messages::Branding::default_branding();
  style.Colors[ImGuiCol_TextSelectedBg] = vec(rgb(accent_colour(defaults)));
  for (auto col : {ImGuiCol_ButtonHovered, ImGuiCol_FrameBgHovered, ImGuiCol_HeaderHovered}) {
    style.Colors[col] = vec(kHover);
  }
}

View::View(Fonts fonts, ViewHooks hooks, Trace trace)
    : fonts_(fonts), hooks_(std::move(hooks)), trace_(std::move(trace)) {
  // Gives links a colour before the first branding is applied.
  link_colour_ = rgb(primary_colour(vl_protocol::messages::Branding::default_branding()));
}

// The hook is called from here, so whatever it needs to free a texture has to outlive the view.
View::~View() {
  forget_password_edit(password_fields_);
  if (logo_ && hooks_.free_texture) hooks_.free_texture(*logo_);
}

// Draws one frame. intake() runs before any drawing so that news shows in this frame, and branding
// is applied before widgets use its colours. The calls on AgentApp made by clicks happen while the
// panel is being drawn, so end_frame() comes after all of them.
void View::frame(AgentApp& app, bool close_requested) {
  trace_.begin_frame();
  app.intake();
  if (app.take_branding()) apply_branding(app.state());
  if (close_requested) app.close_requested();
  if (app.state().untrusted) trust_dialog(app);
  if (app.invite_due()) invite_dialog(app);
  central_panel(app);
  // Runs after the fields were submitted, when the toolkit's active id tells whether a password
  // field kept or lost the focus in this frame.
  forget_password_edit(password_fields_);
  app.end_frame();
  trace_.end_frame();
}

// Takes over new colours and drops the old logo; ensure_logo() builds the next one when the idle
// screen is drawn. frame() calls this before any widget, so nothing already drawn in the frame
// refers to the freed texture.
void View::apply_branding(const AppState& s) {
  set_colours(accent_colour(s.branding), primary_colour(s.branding), link_colour_);
  if (logo_ && hooks_.free_texture) hooks_.free_texture(*logo_);
  logo_.reset();
}

void View::ensure_logo(const AppState& s) {
  // A texture is reused as long as the branding generation it was made for is the current one.
  if (logo_ && logo_generation_ == s.branding_generation) return;
  if (logo_ && hooks_.free_texture) hooks_.free_texture(*logo_);
  logo_.reset();
  logo_generation_ = s.branding_generation;
  auto pixels = branding::logo_rgba(s.branding);
  // The built-in logo stands in when the branding yields no pixels.
  if (!pixels) pixels = branding::decode_logo_png(embedded::logo());
  if (pixels && hooks_.make_texture) logo_ = hooks_.make_texture(*pixels);
}

// --- helpers ---

void View::text(std::string_view t, ImFont* font, std::optional<ImU32> colour, bool wrap) {
  if (font != nullptr) ImGui::PushFont(font);
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
  // Position 0 wraps at the window's right edge. Without wrap, a wrap position pushed by the
  // caller still applies, which is how the dialogs wrap their body text.
  if (wrap) ImGui::PushTextWrapPos(0.0F);
  // Unformatted, because names and messages may contain percent signs that a format string would
  // interpret.
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  if (wrap) ImGui::PopTextWrapPos();
  if (colour) ImGui::PopStyleColor();
  if (font != nullptr) ImGui::PopFont();
  trace_.item(t);
}

bool View::button(const char* label, bool enabled, ImFont* font, std::optional<ImU32> fill,
                  std::optional<ImU32> text_colour) {
  if (font != nullptr) ImGui::PushFont(font);
  int colours = 0;
  if (fill) {
    ImGui::PushStyleColor(ImGuiCol_Button, *fill);
    // A filled button keeps its fill under the pointer; the pale hover colour of the base style
    // would make white text hard to read.
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, *fill);
    colours += 2;
  }
  if (text_colour) {
    ImGui::PushStyleColor(ImGuiCol_Text, *text_colour);
    ++colours;
  }
  ImGui::BeginDisabled(!enabled);
  const bool pressed = ImGui::Button(label);
  ImGui::EndDisabled();
  // Pops as many colours as were pushed, 0 to 3, to keep the toolkit's stack balanced.
  ImGui::PopStyleColor(colours);
  if (font != nullptr) ImGui::PopFont();
  trace_.item(label, enabled);
  return pressed && enabled;
}

bool View::small_button(const char* label) {
  ImGui::PushFont(fonts_.small);
  const bool pressed = ImGui::SmallButton(label);
  ImGui::PopFont();
  // The trace gets the whole label, including a part after ## that is not shown, so "Cancel##help"
  // and "Cancel##code" stay distinct there.
  trace_.item(label);
  return pressed;
}

// The spacer is an item itself, so the style's spacing is added on both sides: with the base
// style's 3 points, gap(4) leaves 3 + 4 + 3 = 10 points between its neighbours.
void View::gap(float points) {
  ImGui::Dummy(ImVec2(0.0F, points));
}

// --- dialogs ---

namespace {
// A dialog covers the whole window, so nothing of the view behind it shows at its edges.
void cover_next_window() {
  // Set on every frame, so an open dialog follows a resize of the window.
  ImGui::SetNextWindowPos(ImVec2(0.0F, 0.0F), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize, ImGuiCond_Always);
}
constexpr ImGuiWindowFlags kDialogFlags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                          ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
}  // namespace

// Needs a pending certificate in the state; frame() checks that before the call. Earlier labels on
// the certificate mean that another one was trusted before, which selects the warning text and the
// extra table row.
void View::trust_dialog(AgentApp& app) {
  const PendingCert& pending = *app.state().untrusted;
  const auto& cert = pending.cert;
  const bool changed = !cert.labels.empty();
  cover_next_window();
  // The visible title changes; the id after ### keeps the window the same.
  const char* title =
      changed ? "The server certificate changed###trust" : "Trust this server's certificate?###trust";
  // The click is only noted here and acted on after End(). The references above point into the
  // state that answer_trust() may change, and the window has to be closed first.
  std::optional<bool> answer;
  if (ImGui::Begin(title, nullptr, kDialogFlags)) {
    trace_.item(changed ? "The server certificate changed" : "Trust this server's certificate?");
    // The wrap position is relative to the window, so the cursor's offset is added to get a body
    // 500 points wide.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kTrustBodyWidth);
    if (changed) {
      text("The server certificate changed since you trusted it.", nullptr, kWarning);
    } else {
      text("The server's certificate is not signed by a known authority.");
    }
    gap(4);
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(4.0F, 2.0F));
    if (ImGui::BeginTable("cert", 2, ImGuiTableFlags_SizingFixedFit)) {
      // Draws one table row; several values stack in the second column, as the earlier
      // fingerprints do.
      auto row = [this](const char* label, const std::vector<std::string>& values, ImFont* font) {
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        text(label);
        ImGui::TableSetColumnIndex(1);
        for (const auto& v : values) text(v, font);
      };
      row("Server", {pending.server}, fonts_.mono);
      row("SHA-256", {vl_protocol::dial::group_fingerprint(cert.fingerprint)}, fonts_.mono);
      if (changed) {
        std::vector<std::string> before;
        // Grouped in the same way as the new fingerprint, so the two can be compared by eye.
        for (const auto& l : cert.labels) before.push_back(vl_protocol::dial::group_fingerprint(l));
        row("Trusted before", before, fonts_.mono);
      }
      row("Subject", {cert.subject}, nullptr);
      row("Issuer", {cert.issuer}, nullptr);
      ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    gap(4);
    text("Compare this with the fingerprint your administrator gave you (Admin \u2192 Server address).");
    text("If it does not match, someone may be intercepting the connection: click Cancel.", fonts_.small,
         kWarning);
    ImGui::PopTextWrapPos();
    gap(6);
    if (button("Trust & connect", true, fonts_.strong)) answer = true;
    ImGui::SameLine();
    if (button("Cancel##trust")) answer = false;
  }
  // End() is due even when Begin() returned false, unlike EndTable(), which is called only for a
  // table that was begun.
  ImGui::End();
  if (answer) app.answer_trust(*answer);
}

void View::invite_dialog(AgentApp& app) {
  // Copied, so the texts stay valid whatever happens to the state. The dereference relies on
  // invite_due() being true only while an invitation is present.
  const Invite invite = *app.state().invite;
  cover_next_window();
  std::optional<bool> answer;
  if (ImGui::Begin("Invitation to manage this computer", nullptr, kDialogFlags)) {
    trace_.item("Invitation to manage this computer");
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kInviteBodyWidth);
    text(fmt::format("{} has invited you to manage this computer.", invite.company), fonts_.strong16);
    if (!invite.tech_name.empty()) text(fmt::format("Sent by {}.", invite.tech_name));
    gap(4);
    text(
        "If you accept, this computer appears in their management portal: they see its hardware and software "
        "inventory, updates and disk encryption status, and can send alerts.",
        nullptr);
    text("Remote sessions still need your permission, unless you set up unattended access yourself.");
    text("You can ask them to stop managing this computer at any time.", fonts_.small);
    ImGui::PopTextWrapPos();
    gap(6);
    if (button("Accept##invite", true, fonts_.strong)) answer = true;
    ImGui::SameLine();
    if (button("Decline")) answer = false;
  }
  ImGui::End();
  // Without a click no answer is sent, and the dialog is drawn again as long as the invitation is
  // due.
  if (answer) app.answer_invite(*answer);
}

// --- central panel ---

void View::central_panel(AgentApp& app) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos);
  ImGui::SetNextWindowSize(vp->WorkSize);
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings |
                                     ImGuiWindowFlags_NoBringToFrontOnFocus;
  if (ImGui::Begin("##panel", nullptr, flags)) {
    // The panel is created after the dialogs on the first frame; keep it beneath them.
    ImGui::BringWindowToDisplayBack(ImGui::GetCurrentWindow());
    // The last branch takes whatever is not tested for, and active_screen() reads it with
    // std::get. A further screen type therefore needs a branch of its own, or that call throws.
    const Screen& screen = app.state().screen;
    if (std::holds_alternative<screen::Idle>(screen)) {
      idle_screen(app);
    } else if (std::holds_alternative<screen::Consent>(screen)) {
      consent_screen(app);
    } else if (std::holds_alternative<screen::Code>(screen)) {
      code_screen(app);
    } else {
      active_screen(app);
    }
  }
  ImGui::End();
}

void View::idle_screen(AgentApp& app) {
  const AppState& s = app.state();
  const Colour primary = primary_colour(s.branding);
  const Colour accent = accent_colour(s.branding);

  ensure_logo(s);
  if (logo_) {
    ImGui::Image(*logo_, ImVec2(40, 40));
    trace_.item("logo");
    ImGui::SameLine();
  }
  // The group makes both header lines one item, whose right edge update_check() uses to place its
  // button.
  ImGui::BeginGroup();
  text(s.branding.product_name, fonts_.strong22, rgb(primary));
  text(s.branding.company_name.empty() ? std::string("Remote support")
                                       : fmt::format("Remote support by {}", s.branding.company_name),
       nullptr, rgb(accent));
  ImGui::EndGroup();
  // Has to follow EndGroup() directly, because it reads the rectangle of the item drawn last.
  update_check(app);

  if (s.branding.support_text) text(*s.branding.support_text, fonts_.small, std::nullopt, true);
  if (s.branding.support_url) {
    const std::string& url = *s.branding.support_url;
    if (is_openable_url(url)) {
      text(url, fonts_.small, link_colour_);
      // text() draws nothing after the link itself, so the hover and click tests still refer to
      // it.
      if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      if (ImGui::IsItemClicked() && hooks_.open_url) hooks_.open_url(url);
    } else {
      // Not a web link: shown, never opened.
      text(url, fonts_.small);
    }
  }
  gap(6);
  if (s.connected) {
    text("Ready", nullptr, kReady);
  } else {
    text("Offline", nullptr, kGrey);
  }
  ImGui::SameLine();
  text(s.status, nullptr, std::nullopt, true);
  gap(6);

  ImGui::AlignTextToFramePadding();
  const char* caption = s.support_id ? "Your support ID:" : "Your computer ID:";
  text(caption);
  // A long computer ID goes below its caption, so "Copy" stays inside the window.
  const std::string id = app.shown_id();
  // Measured in the font the ID is drawn in; the default font would give another width.
  ImGui::PushFont(fonts_.mono_strong18);
  const float id_width = ImGui::CalcTextSize(id.c_str()).x;
  ImGui::PopFont();
  const ImGuiStyle& style = ImGui::GetStyle();
  // Caption, ID, two gaps and 40 points kept for "Copy". In a window 460 wide, 440 remain inside
  // the padding: a caption of 120 and an ID of 250 need 120 + 250 + 16 + 40 = 426 and share a row,
  // while an ID of 270 needs 446 and goes below.
  const float row_width = ImGui::CalcTextSize(caption).x + id_width + 2 * style.ItemSpacing.x + 40.0F;
  if (row_width <= ImGui::GetContentRegionAvail().x) ImGui::SameLine();
  text(id, fonts_.mono_strong18);
  ImGui::SameLine();
  // The clipboard text is asked for separately from the shown ID, so the two may be formatted
  // differently.
  if (small_button("Copy") && hooks_.copy_to_clipboard) hooks_.copy_to_clipboard(app.id_for_clipboard());
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", "Copy ID to clipboard");
  if (s.support_id) {
    text("Give this ID to your support contact. It changes when you restart the app.", fonts_.small,
         std::nullopt, true);
  }
  text("Nobody can connect without your permission and a one-time code.", fonts_.small, std::nullopt, true);
  if (s.notice) {
    gap(6);
    text(*s.notice, nullptr, kNotice, true);
  }
  gap(6);
  help_row(app);
  gap(4);
  ImGui::Separator();
  gap(2);
  management(app);
  command_password(app);
  // Read after command_password(), so a message set by a click there shows in this same frame.
  const StatusLine& pm = app.state().password_message;
  if (pm.text) text(*pm.text, nullptr, pm.flag ? kGood : kBad, true);
  update_offer(app);
}

// At the right end of the header, where it takes no row of its own: the idle screen is full
// when the help and invitation rows are open. An offer replaces it below.
void View::update_check(AgentApp& app) {
  if (app.state().update.offer) return;
  constexpr const char* kLabel = "Check for updates";
  // The width has to be taken in the small font that small_button() uses, or the button would not
  // end at the right edge.
  ImGui::PushFont(fonts_.small);
  const float width = ImGui::CalcTextSize(kLabel).x + 2 * ImGui::GetStyle().FramePadding.x;
  ImGui::PopFont();
  const float x = ImGui::GetWindowContentRegionMax().x - width;
  // A long company name leaves no room beside it: the button goes below, still at the right.
  const float header_end =
      ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + ImGui::GetStyle().ItemSpacing.x;
  // Both values are relative to the window. With a right edge of 450 and a button 110 wide, x is
  // 340: a header ending at 300 gives 308 and shares its row, one ending at 335 gives 343 and
  // pushes the button below.
  if (header_end <= x) {
    ImGui::SameLine(x);
  } else {
    ImGui::SetCursorPosX(x);
  }
  if (small_button(kLabel)) app.check_for_updates();
}

void View::help_row(AgentApp& app) {
  // edit() gives the live state, because the input field below writes each change into help_text
  // itself.
  AppState& s = app.edit();
  const Colour accent = accent_colour(s.branding);
  if (s.help_sent) {
    ImGui::AlignTextToFramePadding();
    text(fmt::format("Help requested: {}", *s.help_sent), nullptr, rgb(accent));
    ImGui::SameLine();
    if (small_button("Cancel##help")) app.cancel_help();
    // While a request is out, the row offers only its cancellation; the input field is not drawn.
    return;
  }
  ImGui::SetNextItemWidth(250);
  ImGui::InputTextWithHint("##help", "Describe your problem (optional)", &s.help_text);
  trace_.item("##help");
  ImGui::SameLine();
  // help_enabled() is asked anew each frame, so the button follows the state without being told.
  if (button("Request help", app.help_enabled(), nullptr, rgb(accent), kWhite)) app.request_help();
}

void View::management(AgentApp& app) {
  AppState& s = app.edit();
  // A managed computer shows only its manager's name; the invitation code row is for computers
  // without one, and only where enrolling is allowed.
  if (!s.managed_by.empty()) {
    text(fmt::format("Managed by {}", s.managed_by), fonts_.small);
    return;
  }
  if (!s.enroll_allowed) return;
  ImGui::AlignTextToFramePadding();
  text("Managed by your IT partner:", fonts_.strong);
  ImGui::SameLine();
  text("no", nullptr, kGrey);
  ImGui::SameLine();
  if (small_button(s.enroll_open ? "Close##enroll" : "Enter invitation code...")) app.toggle_enroll();
  // Tested after the toggle button and on the live state, so a section just opened or closed is
  // right in this frame already.
  if (!s.enroll_open) return;
  text(
      "With a code from your IT partner this computer is added to their management portal (inventory, "
      "updates, "
      "alerts). Remote sessions still need your permission.",
      fonts_.small, std::nullopt, true);
  ImGui::SetNextItemWidth(160);
  ImGui::InputTextWithHint("##enroll", "XXXX-XXXX-XXXX", &s.enroll_code);
  trace_.item("##enroll");
  ImGui::SameLine();
  if (button("Join", app.join_enabled())) app.join();
  // The flag separates neutral news, in grey, from a failure, in red.
  if (s.enroll_status.text) text(*s.enroll_status.text, nullptr, s.enroll_status.flag ? kGrey : kBad, true);
}

void View::command_password(AgentApp& app) {
  AppState& s = app.edit();
  // Read once, so the caption, the fields and the remove button agree within a frame even if
  // saving or removing changes the answer halfway.
  const bool set = app.password_set();
  ImGui::AlignTextToFramePadding();
  text("Remote commands:", fonts_.strong);
  ImGui::SameLine();
  if (set) {
    text("protected by your command password", nullptr, kGood);
  } else {
    text("disabled (no command password set)", nullptr, kGrey);
  }
  ImGui::SameLine();
  const char* label = s.password_open ? "Close##password" : (set ? "Change..." : "Set password...");
  if (small_button(label)) app.toggle_password();
  if (!s.password_open) return;
  // Called on each frame in which the section is open, before its fields are drawn.
  app.password_section_frame();
  text(
      "A technician can only run cmd/PowerShell on this PC during a session you accepted, after entering "
      "this "
      "password.",
      fonts_.small, std::nullopt, true);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(4.0F, 3.0F));
  if (ImGui::BeginTable("password", 2, ImGuiTableFlags_SizingFixedFit)) {
    auto row = [this](const char* caption, const char* id, std::string* field) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      ImGui::AlignTextToFramePadding();
      text(caption);
      ImGui::TableSetColumnIndex(1);
      ImGui::SetNextItemWidth(200);
      ImGui::InputText(id, field, ImGuiInputTextFlags_Password);
      // These ids tell forget_password_edit() which edit buffers to wipe, so a password field
      // drawn elsewhere has to be added too. It must directly follow the input, whose id it takes;
      // being a set, it does not grow with each frame.
      password_fields_.insert(ImGui::GetItemID());
      trace_.item(id);
    };
    // The current password is asked for only when there is one to change.
    if (set) row("Current password", "##current", &s.current_password);
    row("New password", "##new", &s.new_password);
    row("Repeat", "##repeat", &s.repeat_password);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  // The button is always enabled; judging the three fields is left to save_password().
  if (button("Save")) app.save_password();
  if (set) {
    ImGui::SameLine();
    if (button("Remove (disable commands)")) app.remove_password();
  }
}

void View::update_offer(AgentApp& app) {
  const AppState& s = app.state();
  if (!s.update.offer) return;
  // A copy, since the buttons below call into the application, which may replace or clear the
  // offer.
  const UpdateOffer offer = *s.update.offer;
  gap(4);
  text(fmt::format("Update {} is available (signature verified).", offer.version), nullptr, std::nullopt,
       true);
  // An offer without a package can only be put off; install_and_exit() would refuse it.
  if (offer.package) {
    if (button("Install now")) app.install_update();
    ImGui::SameLine();
  }
  if (button("Later")) app.later();
}

// --- session screens ---

void View::consent_screen(AgentApp& app) {
  // After a timeout the screen may no longer be the consent screen, and std::get below would
  // throw, so the rest of this frame stays empty.
  if (app.consent_timeout()) return;
  // Refers into the current screen, so it must not be used after accept() or deny(), which come
  // last for that reason.
  const auto& c = std::get<screen::Consent>(app.state().screen);
  const Colour accent = accent_colour(app.state().branding);
  text("Remote support request", fonts_.strong16);
  gap(6);
  text(fmt::format("{} wants to view and control this computer.", c.tech_name), fonts_.strong, std::nullopt,
       true);
  text(fmt::format("Reason: {}", c.text), nullptr, std::nullopt, true);
  gap(4);
  text(fmt::format("Automatically denied in {} s", app.consent_seconds_left()));
  gap(10);
  if (button("Accept", true, fonts_.body16, rgb(accent), kWhite)) app.accept();
  ImGui::SameLine();
  if (button("Deny", true, fonts_.body16)) app.deny();
}

void View::code_screen(AgentApp& app) {
  const auto& c = std::get<screen::Code>(app.state().screen);
  const Colour primary = primary_colour(app.state().branding);
  text("Give this code to the technician", fonts_.strong16);
  gap(8);
  text(split_code(c.code), fonts_.mono_strong44, rgb(primary));
  text(fmt::format("Valid for {} - single use", mm_ss(app.code_seconds_left())));
  gap(8);
  // Withdrawing the code takes the same path as ending a running session.
  if (button("Cancel##code")) app.disconnect();
}

void View::active_screen(AgentApp& app) {
  AppState& s = app.edit();
  // A copy, so the row is laid out from one set of values even when a click changes the session
  // halfway.
  const auto active = std::get<screen::Active>(s.screen);
  const Colour primary = primary_colour(s.branding);
  const Colour accent = accent_colour(s.branding);

  ImGui::BeginGroup();
  text(active.screen ? "REMOTE SESSION ACTIVE" : "REMOTE FILES & COMMANDS SESSION - screen not shared",
       fonts_.strong, kBannerTitle);
  text(fmt::format("{} - {}", active.title, mm_ss(app.session_seconds())));
  ImGui::EndGroup();

  // Right end of the row: "View only" (shared screen only), then "Disconnect".
  const ImGuiStyle& style = ImGui::GetStyle();
  // "Disconnect" is drawn in the larger font and measured in it; "View only" below is measured in
  // the default font its checkbox uses.
  ImGui::PushFont(fonts_.body16);
  const float disconnect_w = ImGui::CalcTextSize("Disconnect").x + style.FramePadding.x * 2;
  ImGui::PopFont();
  float group_w = disconnect_w;
  if (active.screen) {
    // The checkbox is a square of one frame height, then the inner gap and its label. With 20 + 4
    // + 60, a gap of 8 and a "Disconnect" of 90, the group is 182 wide.
    group_w += ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + ImGui::CalcTextSize("View only").x +
               style.ItemSpacing.x;
  }
  // A group 182 wide starts at 450 - 182 = 268 when the content ends at 450. The lower bound keeps
  // it from starting left of the content in a narrow window.
  ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - group_w, ImGui::GetCursorPosX()));
  if (active.screen) {
    // The checkbox flips a local value; the session changes only through set_view_only().
    bool view_only = active.view_only;
    if (ImGui::Checkbox("View only", &view_only)) app.set_view_only(view_only);
    trace_.item("View only");
    ImGui::SameLine();
  }
  if (button("Disconnect", true, fonts_.body16, kDanger, kWhite)) app.disconnect();

  if (s.secure_desktop) {
    text("A secure desktop (UAC / lock screen) is active - only you can act on it.", nullptr, kSecureDesktop,
         true);
  }
  if (s.elevated_running > 0) {
    text("Administrator command running... (as SYSTEM, started by the technician)", fonts_.strong, kDanger,
         true);
  }
  // The visible label changes with the message count. The part from ### on fixes the button's id,
  // so a message arriving between press and release does not lose the click.
  const std::string toggle = chat_toggle_label(s.chat_open, s.chat.size()) + "###chat-toggle";
  ImGui::PushFont(fonts_.small);
  const bool toggled = ImGui::SmallButton(toggle.c_str());
  ImGui::PopFont();
  trace_.item(chat_toggle_label(s.chat_open, s.chat.size()));
  if (toggled) app.toggle_chat();

  if (s.chat_open) {
    ImGui::BeginChild("chat", ImVec2(0, kChatHeight), false);
    for (const auto& line : s.chat) {
      text(fmt::format("{}:", line.from), fonts_.strong, rgb(line.mine ? primary : accent));
      ImGui::SameLine();
      text(line.text, nullptr, std::nullopt, true);
    }
    // Scrolls to the newest line only when the received count has changed, so someone reading
    // older messages is not pulled down on every frame.
    if (s.chat_received != chat_seen_) ImGui::SetScrollHereY(1.0F);
    chat_seen_ = s.chat_received;
    ImGui::EndChild();

    if (refocus_chat_) {
      // Applies to the next widget, so it has to stand right before the input field.
      ImGui::SetKeyboardFocusHere();
      refocus_chat_ = false;
    }
    ImGui::SetNextItemWidth(420);
    const bool entered = ImGui::InputTextWithHint("##chat", "Message to the technician", &s.chat_input,
                                                  ImGuiInputTextFlags_EnterReturnsTrue);
    trace_.item("##chat");
    ImGui::SameLine();
    const bool pressed = button("Send");
    // Enter takes the focus from the field. After a successful send it is given back on the next
    // frame, so the user can go on typing; Enter and the button together still send once.
    if ((entered || pressed) && app.send_chat()) refocus_chat_ = true;
  }
  for (const auto& line : s.activity) text(line, fonts_.small, std::nullopt, true);
}

}  // namespace vl_agent::ui
