/*
 * Builds the window, its OpenGL context and the Dear ImGui back ends in a fixed order, then turns
 * input and time into frames. Each pass of run waits for events, checks whether the window was
 * destroyed, retries a held-back window level, draws through the View and swaps buffers. capture
 * and read_pixels take the back buffer of a drawn frame, which save_png can write out. run_window
 * ties window, state and drawing together for one session. The context made current in open serves
 * all later OpenGL and ImGui calls, so these belong on the thread that called open.
 */
#include "vl_agent/ui/window.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <png.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstring>

#include "vl_agent/state/branding.hpp"
#include "vl_agent/ui/embedded.hpp"
#include "vl_agent/ui/open_url.hpp"

// GLFW's native access, declared here: its own header also wants the RandR headers.
extern "C" Window glfwGetX11Window(GLFWwindow* window);

namespace vl_agent::ui {

namespace {

// The context the back ends need: OpenGL 3.0 with GLSL 1.30, which Mesa's software renderer has.
constexpr int kGlMajor = 3;
constexpr int kGlMinor = 0;
constexpr const char* kGlslVersion = "#version 130";

// Holds the text of the last GLFW error, because GLFW reports failures through a callback while
// open needs the text for its result.
std::string& glfw_error() {
  static std::string text;
  return text;
}

// Copies the description, since GLFW guarantees its string just until the callback returns.
void on_glfw_error(int code, const char* description) {
  glfw_error() = description != nullptr ? description : "unknown error";
  spdlog::warn("window system error {}: {}", code, glfw_error());
}

// Once the window is gone every request on it fails; the process is ending then anyway.
int ignore_x_error(Display*, XErrorEvent*) {
  // Replaces Xlib's default handler, which would end the process on the first such error; Xlib
  // ignores the value returned here.
  return 0;
}

// ImGui carries a texture as an opaque pointer-sized value, so the OpenGL name is stored in it as
// a number and must not be dereferenced.
ImTextureID to_texture_id(GLuint name) {
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(name));
}
GLuint from_texture_id(ImTextureID id) {
  return static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(id));
}

}  // namespace

vl_protocol::Result<std::unique_ptr<GlfwWindow>> GlfwWindow::open() {
  // Set before glfwInit, which GLFW permits, so that a failing init already leaves its reason in
  // glfw_error.
  glfwSetErrorCallback(on_glfw_error);
  if (glfwInit() == GLFW_FALSE) {
    return vl_protocol::err("cannot open a window: " + glfw_error());
  }
  // Decoded before any window exists, so a bad icon needs no more cleanup than glfwTerminate.
  auto icon = branding::decode_logo_png(embedded::icon());
  if (!icon) {
    glfwTerminate();
    return vl_protocol::err("embedded logo");
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, kGlMajor);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, kGlMinor);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, kAppName);
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, kAppName);
  std::unique_ptr<GlfwWindow> w(new GlfwWindow());
  w->window_ = glfwCreateWindow(kIdleSize.width, kIdleSize.height, kAppName, nullptr, nullptr);
  if (w->window_ == nullptr) {
    // The destructor of w calls glfwTerminate again on this path; GLFW returns at once when it is
    // not initialised.
    glfwTerminate();
    return vl_protocol::err("cannot open a window: " + glfw_error());
  }
  // GLFW keeps this raw pointer for on_iconify. It stays valid when the unique_ptr is moved to the
  // caller, since the object itself does not move.
  glfwSetWindowUserPointer(w->window_, w.get());
  glfwSetWindowIconifyCallback(w->window_, on_iconify);
  GLFWimage image{static_cast<int>(icon->width), static_cast<int>(icon->height), icon->rgba.data()};
  glfwSetWindowIcon(w->window_, 1, &image);
  glfwMakeContextCurrent(w->window_);
  glfwSwapInterval(1);
  // X event masks belong to each client, so selecting on a second connection leaves GLFW's own
  // selection untouched. Without a connection watch_ stays null and destroyed_from_outside reports
  // false.
  if (Display* watch = XOpenDisplay(nullptr)) {
    w->watch_ = watch;
    w->x_window_ = glfwGetX11Window(w->window_);
    XSelectInput(watch, w->x_window_, StructureNotifyMask);
    // Xlib buffers requests; flushing registers the watch now, not at the first poll.
    XFlush(watch);
  }

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  w->imgui_ready_ = true;
  install_base_style();
  ImGuiIO& io = ImGui::GetIO();
  // Nothing of the window's layout is worth a file in the working directory.
  io.IniFilename = nullptr;
  w->fonts_ = load_fonts(io);
  ImGui_ImplGlfw_InitForOpenGL(w->window_, true);
  ImGui_ImplOpenGL3_Init(kGlslVersion);
  return w;
}

GlfwWindow::~GlfwWindow() {
  // The back ends go first, while the OpenGL context and the ImGui context they use still exist;
  // the window follows, then GLFW itself.
  if (imgui_ready_) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
  }
  if (window_ != nullptr) glfwDestroyWindow(window_);
  glfwTerminate();
  if (watch_ != nullptr) XCloseDisplay(static_cast<Display*>(watch_));
}

bool GlfwWindow::destroyed_from_outside() {
  auto* watch = static_cast<Display*>(watch_);
  if (watch == nullptr) return false;
  bool destroyed = false;
  // XNextEvent blocks on an empty queue, so XPending guards each call. The loop drains the queue
  // even after a match, and discards the moves, resizes and other structure events that the mask
  // also delivers.
  while (XPending(watch) > 0) {
    XEvent event;
    XNextEvent(watch, &event);
    if (event.type == DestroyNotify && event.xdestroywindow.window == x_window_) destroyed = true;
  }
  return destroyed;
}

void GlfwWindow::set_inner_size(int width, int height) {
  requested_ = Size{width, height};
  glfwSetWindowSize(window_, width, height);
}

// Several calls while minimised leave just the last level to be applied, since level_ is
// overwritten and the flag merely stays set.
void GlfwWindow::set_level(Level level) {
  level_ = level;
  level_pending_ = true;
  apply_pending_level();
}

void GlfwWindow::apply_pending_level() {
  // A minimised window is unmapped, and the window manager drops a level set on it then: the
  // level waits until the window is back. The toolkit reports that return only when it saw
  // the window go, which a busy loop can miss, so the loop looks again itself.
  if (!level_pending_ || glfwGetWindowAttrib(window_, GLFW_ICONIFIED) == GLFW_TRUE) return;
  level_pending_ = false;
  apply_level();
}

void GlfwWindow::apply_level() {
  glfwSetWindowAttrib(window_, GLFW_FLOATING, level_ == Level::AlwaysOnTop ? GLFW_TRUE : GLFW_FALSE);
}

// Runs inside GLFW's event processing. On return from minimised it sets level_ again even if
// nothing was pending, and clears the flag so the loop does not repeat the work.
void GlfwWindow::on_iconify(GLFWwindow* handle, int iconified) {
  auto* self = static_cast<GlfwWindow*>(glfwGetWindowUserPointer(handle));
  if (self != nullptr && iconified == GLFW_FALSE) {
    self->level_pending_ = false;
    self->apply_level();
  }
}

void GlfwWindow::restore() {
  if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED) == GLFW_TRUE) glfwRestoreWindow(window_);
}

void GlfwWindow::focus() {
  glfwShowWindow(window_);
  glfwFocusWindow(window_);
}

void GlfwWindow::set_title(const std::string& title) {
  glfwSetWindowTitle(window_, title.c_str());
}

ViewHooks GlfwWindow::hooks() {
  ViewHooks h;
  h.copy_to_clipboard = [](const std::string& text) { ImGui::SetClipboardText(text.c_str()); };
  h.open_url = [](std::string_view url) { return open_url(url); };
  // Needs this window's OpenGL context to be current. OpenGL leaves the name at 0 when it cannot
  // create one, which becomes the empty result.
  h.make_texture = [](const branding::Logo& logo) -> std::optional<ImTextureID> {
    GLuint name = 0;
    glGenTextures(1, &name);
    if (name == 0) return std::nullopt;
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(logo.width),
                 static_cast<GLsizei>(logo.height), 0, GL_RGBA, GL_UNSIGNED_BYTE, logo.rgba.data());
    return to_texture_id(name);
  };
  h.free_texture = [](ImTextureID id) {
    const GLuint name = from_texture_id(id);
    glDeleteTextures(1, &name);
  };
  return h;
}

void GlfwWindow::draw(AgentApp& app, View& view, bool close_requested) {
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  // A window destroyed a moment ago may report no sensible size.
  ImGuiIO& io = ImGui::GetIO();
  // Written as a negated test so that NaN, which fails every comparison, is caught along with
  // negative sizes.
  if (!(io.DisplaySize.x >= 0.0F && io.DisplaySize.y >= 0.0F)) io.DisplaySize = ImVec2(0.0F, 0.0F);
  ImGui::NewFrame();
  view.frame(app, close_requested);
  ImGui::Render();
  int width = 0;
  int height = 0;
  // Read after view.frame, because the handlers run there may have resized the window.
  glfwGetFramebufferSize(window_, &width, &height);
  glViewport(0, 0, width, height);
  const ImVec4 clear = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  glClearColor(clear.x, clear.y, clear.z, 1.0F);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

void GlfwWindow::run(AgentApp& app, View& view) {
  const double wait = std::chrono::duration<double>(kRepaintInterval).count();
  bool closing = false;
  while (!closing) {
    glfwWaitEventsTimeout(wait);
    if (destroyed_from_outside()) {
      // Nothing is left to draw on: end as a close does, and let the toolkit's teardown
      // fail quietly on the missing window.
      XSetErrorHandler(ignore_x_error);
      app.close_requested();
      return;
    }
    apply_pending_level();
    // The flag is read before drawing, so the pass that sees the close request still draws one
    // frame with closing true, letting the view handle it, before the loop ends.
    closing = glfwWindowShouldClose(window_) == GLFW_TRUE;
    draw(app, view, closing);
    glfwSwapBuffers(window_);
  }
}

void GlfwWindow::render_frame(AgentApp& app, View& view, bool close_requested) {
  glfwPollEvents();
  draw(app, view, close_requested);
  // Swapping lets the software renderer take the window's new size for the next frame.
  glfwSwapBuffers(window_);
}

Pixels GlfwWindow::capture(AgentApp& app, View& view) {
  glfwPollEvents();
  draw(app, view, false);
  // The pixels are read before the swap, as the back buffer's contents are undefined afterwards.
  glFinish();
  Pixels p = read_pixels();
  glfwSwapBuffers(window_);
  return p;
}

void GlfwWindow::pump() {
  glfwPollEvents();
}

// Gives up silently after 40 waits of 0.05 s, 2 s in total, or sooner when events cut waits short.
// Where the framebuffer is scaled against the window size, the test cannot succeed and all tries
// are used.
void GlfwWindow::settle() {
  constexpr int kTries = 40;
  constexpr double kWait = 0.05;
  for (int i = 0; i < kTries; ++i) {
    int width = 0;
    int height = 0;
    glfwGetWindowSize(window_, &width, &height);
    int fb_width = 0;
    int fb_height = 0;
    glfwGetFramebufferSize(window_, &fb_width, &fb_height);
    if (width == requested_.width && height == requested_.height && fb_width == width && fb_height == height)
      return;
    glfwWaitEventsTimeout(kWait);
  }
}

Pixels GlfwWindow::read_pixels() const {
  Pixels p;
  glfwGetFramebufferSize(window_, &p.width, &p.height);
  const auto row = static_cast<std::size_t>(p.width) * 4;
  std::vector<std::uint8_t> flipped(row * static_cast<std::size_t>(p.height));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, p.width, p.height, GL_RGBA, GL_UNSIGNED_BYTE, flipped.data());
  p.rgba.resize(flipped.size());
  // OpenGL delivers the bottom row first, so rows are copied in reverse: with a height of 300,
  // output row 0 comes from row 299 of the buffer read.
  for (int y = 0; y < p.height; ++y) {
    std::memcpy(p.rgba.data() + static_cast<std::size_t>(y) * row,
                flipped.data() + static_cast<std::size_t>(p.height - 1 - y) * row, row);
  }
  // Alpha is every fourth byte, at 3, 7, 11 and so on; forcing it to 255 makes the image opaque
  // whatever blending left there.
  for (std::size_t i = 3; i < p.rgba.size(); i += 4) p.rgba[i] = 255;
  return p;
}

vl_protocol::Result<void> run_window(Ports ports, std::string machine_id,
                                     vl_protocol::messages::Branding branding) {
  auto opened = GlfwWindow::open();
  if (!opened) return vl_protocol::err(opened.error());
  auto& window = *opened.value();
  // app refers to the window, and the view's hooks need its contexts. Locals are destroyed in
  // reverse order, view, app, then window, so keep this order of declarations.
  AgentApp app(std::move(ports), window, Clock::system(), std::move(machine_id), std::move(branding));
  View view(window.fonts(), window.hooks(), Trace::from_env());
  window.run(app, view);
  return {};
}

vl_protocol::Result<void> save_png(const std::filesystem::path& path, const Pixels& pixels) {
  png_image image;
  // libpng's simplified API requires the structure to be zeroed before its version and other
  // fields are set.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(pixels.width);
  image.height = static_cast<png_uint_32>(pixels.height);
  image.format = PNG_FORMAT_RGBA;
  // The first 0 requests no conversion to 8 bits; the second, the row stride, means rows are
  // tightly packed, as read_pixels leaves them. A result of 0 is failure, with the reason in
  // image.message.
  if (png_image_write_to_file(&image, path.c_str(), 0, pixels.rgba.data(), 0, nullptr) == 0) {
    return vl_protocol::err("cannot write " + path.string() + ": " + image.message);
  }
  return {};
}

}  // namespace vl_agent::ui
