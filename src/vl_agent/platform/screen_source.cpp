#include "vl_agent/platform/screen_source.hpp"

#include <new>

namespace vl_agent::platform {
namespace {

class HeapStorage final : public PixelStorage {
 public:
  explicit HeapStorage(std::size_t size) : bytes_(new std::uint8_t[size]()), size_(size) {}
  std::uint8_t* data() override { return bytes_.get(); }
  std::size_t size() const override { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_;
};

}  // namespace

PixelBuffer PixelBuffer::heap(std::size_t size) {
  if (size == 0) return {};
  try {
    return PixelBuffer(std::make_unique<HeapStorage>(size));
  } catch (const std::bad_alloc&) {
    return {};
  }
}

ScreenBackend choose_screen_backend(const std::function<std::optional<std::string>(const char*)>& getenv) {
  const auto wayland = getenv("WAYLAND_DISPLAY");
  if (wayland && !wayland->empty()) return ScreenBackend::Wayland;
  const auto type = getenv("XDG_SESSION_TYPE");
  if (type && *type == "wayland") return ScreenBackend::Wayland;
  return ScreenBackend::X11;
}

}  // namespace vl_agent::platform
