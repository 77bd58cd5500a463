#include "agent/video/display.hpp"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "agent/video/convert.hpp"
#include "platform/log.hpp"
#include "platform/x_connect.hpp"

namespace velmora::video {
namespace {

constexpr std::string_view kTarget = "agent::screen";

template <class T>
struct FreeReply {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

std::string x_error_text(const xcb_generic_error_t& e) {
  static constexpr const char* kNames[] = {"",          "BadRequest",  "BadValue",  "BadWindow",
                                           "BadPixmap", "BadAtom",     "BadCursor", "BadFont",
                                           "BadMatch",  "BadDrawable", "BadAccess", "BadAlloc"};
  if (e.error_code < std::size(kNames) && e.error_code > 0)
    return fmt::format("X error {} ({})", kNames[e.error_code], e.error_code);
  return fmt::format("X error {}", e.error_code);
}

std::string display_name(std::uint32_t position) {
  return fmt::format("모니터 {}", position + 1);
}

}  // namespace

struct ScreenGrabber::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  std::uint16_t root_width = 0;
  std::uint16_t root_height = 0;
  bool randr = false;
  std::uint8_t randr_event_base = 0;
  bool shm = false;
  // Damage on the root tells which rows were drawn on since the last grab.
  bool damage = false;
  std::uint8_t damage_event_base = 0;
  xcb_damage_damage_t damage_id = 0;
  std::int32_t dirty_top = 0, dirty_bottom = 0;  // root rows, empty when top >= bottom
  bool randr_changed = false;
  // The rectangle whose whole picture the segment (or `pixels`) holds, and when it was last
  // read whole.
  std::optional<MonitorRect> held_rect;
  std::chrono::steady_clock::time_point last_full;
  std::vector<std::uint8_t> pixels;  // without shared memory
  // The last RGBA picture, handed out again while nothing was drawn.
  std::optional<MonitorRect> last_rect;
  FramePtr last_frame;
  xcb_shm_seg_t segment = 0;
  std::uint8_t* shm_addr = nullptr;
  std::size_t shm_size = 0;

  ~Impl() {
    release_segment();
    if (conn) xcb_disconnect(conn);
  }

  void release_segment() {
    if (segment && conn) xcb_shm_detach(conn, segment);
    if (shm_addr) shmdt(shm_addr);
    segment = 0;
    shm_addr = nullptr;
    shm_size = 0;
  }

  Status check_visual(const xcb_setup_t* setup, const xcb_screen_t* screen) {
    std::uint8_t bpp = 0;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
      if (it.data->depth == screen->root_depth) bpp = it.data->bits_per_pixel;
    const xcb_visualtype_t* visual = nullptr;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem && !visual; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->visual_id == screen->root_visual) {
          visual = v.data;
          break;
        }
    const bool ok = screen->root_depth == 24 && bpp == 32 && visual &&
                    visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR && visual->red_mask == 0xff0000 &&
                    visual->green_mask == 0x00ff00 && visual->blue_mask == 0x0000ff &&
                    setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    if (ok) return {};
    return fail(fmt::format(
        "unsupported visual: depth {}, {} bits per pixel, masks {:06x}/{:06x}/{:06x}, {} first",
        screen->root_depth, bpp, visual ? visual->red_mask : 0, visual ? visual->green_mask : 0,
        visual ? visual->blue_mask : 0,
        setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST ? "LSB" : "MSB"));
  }

  Status connect(const std::string& name) {
    int screen_number = 0;
    {
      std::lock_guard lock(platform::x_connect_lock());
      conn = xcb_connect(name.empty() ? nullptr : name.c_str(), &screen_number);
    }
    if (xcb_connection_has_error(conn)) {
      const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
      return fail(fmt::format("cannot connect to the X server {}", shown ? shown : "(none)"));
    }
    const xcb_setup_t* setup = xcb_get_setup(conn);
    auto it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screen_number && it.rem; ++i)
      xcb_screen_next(&it);
    if (!it.rem) return fail(fmt::format("X screen {} not found", screen_number));
    const xcb_screen_t* screen = it.data;
    if (auto ok = check_visual(setup, screen); !ok) return ok;
    root = screen->root;
    root_width = screen->width_in_pixels;
    root_height = screen->height_in_pixels;

    if (const auto* ext = xcb_get_extension_data(conn, &xcb_randr_id); ext && ext->present) {
      Reply<xcb_randr_query_version_reply_t> v(
          xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr));
      if (v && (v->major_version > 1 || v->minor_version >= 5)) {
        randr = true;
        randr_event_base = ext->first_event;
        xcb_randr_select_input(
            conn, root,
            XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
      }
    }
    if (const auto* ext = xcb_get_extension_data(conn, &xcb_damage_id); ext && ext->present) {
      Reply<xcb_damage_query_version_reply_t> v(
          xcb_damage_query_version_reply(conn, xcb_damage_query_version(conn, 1, 1), nullptr));
      if (v) {
        damage = true;
        damage_event_base = ext->first_event;
        damage_id = xcb_generate_id(conn);
        xcb_damage_create(conn, damage_id, root, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
      }
    }
    if (const auto* ext = xcb_get_extension_data(conn, &xcb_shm_id); ext && ext->present) {
      Reply<xcb_shm_query_version_reply_t> v(
          xcb_shm_query_version_reply(conn, xcb_shm_query_version(conn), nullptr));
      shm = v != nullptr;
    }
    xcb_flush(conn);
    return {};
  }

  // A segment of at least `size` bytes, attached on both sides and already marked for removal.
  Status ensure_segment(std::size_t size) {
    if (shm_addr && shm_size >= size) return {};
    release_segment();
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return fail(fmt::format("shmget: {}", std::strerror(errno)));
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      const int err = errno;
      shmctl(id, IPC_RMID, nullptr);
      return fail(fmt::format("shmat: {}", std::strerror(err)));
    }
    const xcb_shm_seg_t seg = xcb_generate_id(conn);
    Reply<xcb_generic_error_t> err(
        xcb_request_check(conn, xcb_shm_attach_checked(conn, seg, id, 0)));
    shmctl(id, IPC_RMID, nullptr);
    if (err) {
      shmdt(addr);
      return fail(fmt::format("shm attach: {}", x_error_text(*err)));
    }
    segment = seg;
    shm_addr = static_cast<std::uint8_t*>(addr);
    shm_size = size;
    return {};
  }

  // Reads rows [first, last) of `r` into the held picture.
  Status read_rows(const MonitorRect& r, std::uint32_t first, std::uint32_t last) {
    const std::size_t stride = std::size_t{r.width} * 4;
    const auto x = static_cast<std::int16_t>(r.x), y = static_cast<std::int16_t>(r.y + first);
    const auto w = static_cast<std::uint16_t>(r.width),
               h = static_cast<std::uint16_t>(last - first);
    xcb_generic_error_t* raw_error = nullptr;
    if (shm) {
      Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
          conn,
          xcb_shm_get_image(conn, root, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment,
                            static_cast<std::uint32_t>(first * stride)),
          &raw_error));
      Reply<xcb_generic_error_t> error(raw_error);
      if (!reply)
        return fail(error ? x_error_text(*error) : std::string("connection to the X server lost"));
      if (reply->depth != 24) return fail(fmt::format("unexpected depth {}", reply->depth));
      return {};
    }
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, root, x, y, w, h, ~0u), &raw_error));
    Reply<xcb_generic_error_t> error(raw_error);
    if (!reply)
      return fail(error ? x_error_text(*error) : std::string("connection to the X server lost"));
    if (reply->depth != 24) return fail(fmt::format("unexpected depth {}", reply->depth));
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < stride * h)
      return fail("short image from the X server");
    std::memcpy(pixels.data() + first * stride, xcb_get_image_data(reply.get()), stride * h);
    return {};
  }

  // Reads what was drawn on in `r` since the last grab (all of it when the held picture is of
  // another rectangle or a second old) and returns the whole held picture.
  Result<GrabbedRows> grab_rows(const MonitorRect& r) {
    if (r.width == 0 || r.height == 0 || r.width > 0x7fff || r.height > 0x7fff)
      return fail(fmt::format("bad capture size {}x{}", r.width, r.height));
    drain_events();
    const std::size_t size = std::size_t{r.width} * r.height * 4;
    const auto now = std::chrono::steady_clock::now();
    if (shm) {
      const bool fresh = !shm_addr || shm_size < size;
      if (auto ok = ensure_segment(size); !ok) return std::unexpected(ok.error());
      if (fresh) held_rect.reset();
    } else if (pixels.size() != size) {
      pixels.assign(size, 0);
      held_rect.reset();
    }
    const bool whole = !damage || held_rect != r || now - last_full >= std::chrono::seconds(1);
    RowSpan rows{0, r.height};
    if (!whole) {
      // Damaged root rows within the rectangle, widened to whole 2 x 2 blocks.
      const std::int64_t top = std::max<std::int64_t>(dirty_top, r.y) - r.y;
      const std::int64_t bottom =
          std::min<std::int64_t>(dirty_bottom, std::int64_t{r.y} + r.height) - r.y;
      rows = top < bottom
                 ? RowSpan{static_cast<std::uint32_t>(top) & ~1u,
                           std::min(r.height, static_cast<std::uint32_t>(bottom + 1) & ~1u)}
                 : RowSpan{};
    }
    if (damage && (whole || dirty_top < dirty_bottom)) {
      // Re-arm the report first: drawing from here on shows up before the next grab.
      xcb_damage_subtract(conn, damage_id, XCB_NONE, XCB_NONE);
      dirty_top = dirty_bottom = 0;
    }
    if (!rows.empty()) {
      if (auto ok = read_rows(r, rows.first, rows.last); !ok) {
        held_rect.reset();
        return std::unexpected(ok.error());
      }
    }
    if (whole) {
      held_rect = r;
      last_full = now;
    }
    return GrabbedRows{shm ? shm_addr : pixels.data(), std::size_t{r.width} * 4, r.width, r.height,
                       rows};
  }

  Result<std::vector<ScreenDisplay>> displays() {
    std::vector<ScreenDisplay> out;
    auto add = [&](std::uint32_t position, MonitorRect rect, bool primary) {
      ScreenDisplay d;
      d.name = display_name(position);
      d.index = position;
      d.width = d.capture_width = rect.width;
      d.height = d.capture_height = rect.height;
      d.x = rect.x;
      d.y = rect.y;
      d.primary = primary;
      d.monitor = rect;
      out.push_back(std::move(d));
    };
    if (randr) {
      xcb_generic_error_t* raw_error = nullptr;
      Reply<xcb_randr_get_monitors_reply_t> reply(
          xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, root, 1), &raw_error));
      Reply<xcb_generic_error_t> error(raw_error);
      if (!reply)
        return fail(error ? x_error_text(*error) : std::string("connection to the X server lost"));
      std::uint32_t position = 0;
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
           xcb_randr_monitor_info_next(&it), ++position) {
        const xcb_randr_monitor_info_t* m = it.data;
        if (m->width == 0 || m->height == 0) continue;
        add(position, {m->x, m->y, m->width, m->height}, m->primary != 0);
      }
    }
    if (out.empty()) {
      // The root's size of now: RandR may have resized it since the connection was made.
      Reply<xcb_get_geometry_reply_t> geometry(
          xcb_get_geometry_reply(conn, xcb_get_geometry(conn, root), nullptr));
      if (geometry) {
        root_width = geometry->width;
        root_height = geometry->height;
      }
      add(0, {0, 0, root_width, root_height}, true);
    }
    if (std::none_of(out.begin(), out.end(), [](const auto& d) { return d.primary; }))
      out.front().primary = true;
    return out;
  }

  // Reads queued events: RandR changes and damage.
  void drain_events() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
      const std::uint8_t type = ev->response_type & 0x7f;
      if (randr && (type == randr_event_base + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                    type == randr_event_base + XCB_RANDR_NOTIFY))
        randr_changed = true;
      if (damage && type == damage_event_base + XCB_DAMAGE_NOTIFY) {
        const auto* d = reinterpret_cast<const xcb_damage_notify_event_t*>(ev);
        const std::int32_t top = d->area.y, bottom = d->area.y + d->area.height;
        if (dirty_top >= dirty_bottom) {
          dirty_top = top, dirty_bottom = bottom;
        } else {
          dirty_top = std::min(dirty_top, top), dirty_bottom = std::max(dirty_bottom, bottom);
        }
      }
      std::free(ev);
    }
  }

  // The RGBA picture of `r`: the previous one again when nothing was drawn since.
  Result<FramePtr> grab_shared(const MonitorRect& r) {
    auto rows = grab_rows(r);
    if (!rows) {
      last_frame.reset();
      return std::unexpected(std::move(rows.error()));
    }
    if (rows->changed.empty() && last_frame && last_rect == r) return last_frame;
    auto frame = std::make_shared<CapturedFrame>();
    frame->width = r.width;
    frame->height = r.height;
    frame->pixels.resize(std::size_t{r.width} * r.height * 4);
    bgrx_to_rgba(rows->pixels, rows->stride, r.width, r.height, frame->pixels.data());
    last_rect = r;
    last_frame = std::move(frame);
    return last_frame;
  }
};

ScreenGrabber::ScreenGrabber(ScreenSource source) : source_(std::move(source)) {}
ScreenGrabber::~ScreenGrabber() = default;

namespace {

// Connects when there is no usable connection; drops one that the server closed.
Result<ScreenGrabber::Impl*> ensure(std::unique_ptr<ScreenGrabber::Impl>& impl,
                                    const ScreenSource& source) {
  if (impl && xcb_connection_has_error(impl->conn)) impl.reset();
  if (impl) return impl.get();
  auto fresh = std::make_unique<ScreenGrabber::Impl>();
  if (auto ok = fresh->connect(source.x_display); !ok) return std::unexpected(ok.error());
  impl = std::move(fresh);
  return impl.get();
}

}  // namespace

Result<std::vector<ScreenDisplay>> ScreenGrabber::displays() {
  auto impl = ensure(impl_, source_);
  if (!impl) return std::unexpected(impl.error());
  return (*impl)->displays();
}

Result<FramePtr> ScreenGrabber::grab(const MonitorRect& rect) {
  auto impl = ensure(impl_, source_);
  if (!impl) return std::unexpected(impl.error());
  auto frame = (*impl)->grab_shared(rect);
  if (!frame && xcb_connection_has_error((*impl)->conn)) impl_.reset();
  return frame;
}

Result<GrabbedRows> ScreenGrabber::grab_rows(const MonitorRect& rect) {
  auto impl = ensure(impl_, source_);
  if (!impl) return std::unexpected(impl.error());
  auto rows = (*impl)->grab_rows(rect);
  if (!rows && xcb_connection_has_error((*impl)->conn)) impl_.reset();
  return rows;
}

bool ScreenGrabber::changed() {
  if (!impl_ || xcb_connection_has_error(impl_->conn) || !impl_->damage) return true;
  impl_->drain_events();
  return std::exchange(impl_->randr_changed, false);
}

bool ScreenGrabber::wait_for_drawing(std::chrono::milliseconds limit) {
  // Without damage reports every tick grabs.
  if (!impl_ || xcb_connection_has_error(impl_->conn) || !impl_->damage) return true;
  auto pending = [&] {
    impl_->drain_events();
    return impl_->randr_changed || impl_->dirty_top < impl_->dirty_bottom;
  };
  if (pending()) return true;
  pollfd fd{xcb_get_file_descriptor(impl_->conn), POLLIN, 0};
  poll(&fd, 1, static_cast<int>(limit.count()));
  return pending() || xcb_connection_has_error(impl_->conn);
}

bool ScreenGrabber::shared_memory() const {
  return impl_ && impl_->shm;
}

std::vector<ScreenDisplay> list_displays(const ScreenSource& source) {
  if (source.test_pattern) {
    ScreenDisplay d;
    d.name = "Test pattern";
    d.width = d.capture_width = kTestPatternWidth;
    d.height = d.capture_height = kTestPatternHeight;
    d.primary = true;
    return {d};
  }
  ScreenGrabber grabber(source);
  auto displays = grabber.displays();
  if (!displays) {
    log::error(kTarget, "cannot enumerate displays: {}", displays.error().full());
    return {};
  }
  return std::move(*displays);
}

std::vector<ScreenDisplay> strip_monitors(std::vector<ScreenDisplay> displays) {
  for (auto& d : displays)
    d.monitor.reset();
  return displays;
}

Result<FramePtr> capture_display(ScreenGrabber& grabber, const ScreenDisplay& display,
                                 std::uint32_t counter) {
  if (!display.monitor) {
    auto frame = std::make_shared<CapturedFrame>();
    frame->width = display.capture_width;
    frame->height = display.capture_height;
    frame->pixels = test_pattern_frame(frame->width, frame->height, counter);
    return frame;
  }
  auto frame = grabber.grab(*display.monitor);
  if (!frame) return std::unexpected(std::move(frame.error()).context("capture failed"));
  return frame;
}

void fill_test_pattern(std::uint32_t w, std::uint32_t h, std::uint32_t counter,
                       std::vector<std::uint8_t>& out) {
  out.assign(std::size_t{w} * h * 4, 0);
  const std::uint32_t bar = w / 8 >= 5 ? w / 8 : 4;
  std::uint32_t travel = w > bar ? w - bar : 0;
  if (travel == 0) travel = 1;
  const std::uint32_t period = 2 * travel;
  const std::uint32_t e = (counter * 8u) % period;
  const std::uint32_t pos = e <= travel ? e : period - e;
  for (std::uint32_t y = 0; y < h; ++y) {
    const bool band = y >= h / 2 && y < h / 2 + bar;
    std::uint8_t* row = out.data() + std::size_t{y} * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = row + std::size_t{x} * 4;
      if (band && x >= pos && x < pos + bar) {
        p[0] = 255, p[1] = 80, p[2] = 40;
      } else {
        p[0] = static_cast<std::uint8_t>(std::uint64_t{x} * 255 / w);
        p[1] = static_cast<std::uint8_t>(std::uint64_t{y} * 255 / h);
        p[2] = 96;
      }
      p[3] = 255;
    }
  }
}

std::vector<std::uint8_t> test_pattern_frame(std::uint32_t w, std::uint32_t h,
                                             std::uint32_t counter) {
  std::vector<std::uint8_t> out;
  fill_test_pattern(w, h, counter, out);
  return out;
}

std::vector<std::uint64_t> scale_columns(std::uint32_t source_width, std::uint32_t target_width) {
  std::vector<std::uint64_t> cols(target_width);
  for (std::uint32_t i = 0; i < target_width; ++i)
    cols[i] = std::uint64_t{i} * source_width / target_width;
  return cols;
}

void scale_frame(std::span<const std::uint8_t> source, std::uint32_t sw, std::uint32_t sh,
                 std::uint32_t tw, std::uint32_t th, std::vector<std::uint8_t>& out) {
  out.clear();
  if (source.size() < std::size_t{sw} * sh * 4) return;  // not a picture of that size
  if (sw == tw && sh == th) {
    out.assign(source.begin(), source.end());
    return;
  }
  out.resize(std::size_t{tw} * th * 4);
  const auto cols = scale_columns(sw, tw);
  for (std::uint32_t r = 0; r < th; ++r) {
    const std::uint8_t* src = source.data() + std::uint64_t{r} * sh / th * sw * 4;
    std::uint8_t* dst = out.data() + std::size_t{r} * tw * 4;
    for (std::uint32_t c = 0; c < tw; ++c)
      std::memcpy(dst + std::size_t{c} * 4, src + cols[c] * 4, 4);
  }
}

// Buffers of one display's pictures: a picture whose last holder lets go comes back here.
class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  std::shared_ptr<VideoFrame> take(std::size_t bytes) {
    std::unique_ptr<VideoFrame> frame;
    {
      std::lock_guard lock(m_);
      if (!free_.empty()) {
        frame = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!frame) frame = std::make_unique<VideoFrame>();
    frame->i420.resize(bytes);
    return {frame.release(), [pool = shared_from_this()](VideoFrame* f) { pool->give_back(f); }};
  }

 private:
  static constexpr std::size_t kKept = 3;
  void give_back(VideoFrame* f) {
    std::unique_ptr<VideoFrame> frame(f);
    std::lock_guard lock(m_);
    if (free_.size() < kKept) free_.push_back(std::move(frame));
  }
  std::mutex m_;
  std::vector<std::unique_ptr<VideoFrame>> free_;
};

namespace {

// Whether nearest-neighbour scaling from `source` to `target` keeps every index (a plain
// crop of the last row or column at most).
bool keeps_indices(std::uint32_t source, std::uint32_t target) {
  return target <= source && std::uint64_t{target - 1} * source / target == target - 1;
}

}  // namespace

DisplayCapture::DisplayCapture(ScreenSource source)
    : grabber_(std::move(source)), pool_(std::make_shared<FramePool>()) {}
DisplayCapture::~DisplayCapture() = default;

Result<VideoFramePtr> DisplayCapture::capture(const ScreenDisplay& display, std::uint32_t counter) {
  const auto at = std::chrono::steady_clock::now();
  if (!display.monitor) {
    const std::uint32_t w = display.capture_width, h = display.capture_height;
    fill_test_pattern(w, h, counter, scratch_);
    return publish(scratch_.data(), std::size_t{w} * 4, PixelLayout::Rgba, w, h, {0, h}, at);
  }
  auto rows = grabber_.grab_rows(*display.monitor);
  if (!rows) return std::unexpected(std::move(rows.error()).context("capture failed"));
  return publish(rows->pixels, rows->stride, PixelLayout::Bgrx, rows->width, rows->height,
                 rows->changed, at);
}

Result<VideoFramePtr> DisplayCapture::publish(const std::uint8_t* pixels, std::size_t stride,
                                              PixelLayout layout, std::uint32_t w, std::uint32_t h,
                                              RowSpan rows,
                                              std::chrono::steady_clock::time_point at) {
  const Size size = encoded_size(w, h);
  const bool same = last_ && last_->capture_width == w && last_->capture_height == h;
  if (same && rows.empty()) return last_;
  if (!keeps_indices(w, size.width) || !keeps_indices(h, size.height)) {
    scale_frame({pixels, stride * h}, w, h, size.width, size.height, scaled_);
    pixels = scaled_.data();
    stride = std::size_t{size.width} * 4;
    rows = {0, size.height};
  }
  if (!same) rows = {0, size.height};
  rows.last = std::min(rows.last, size.height);
  if (rows.empty()) return last_;

  const std::size_t W = size.width, H = size.height, luma = W * H, chroma = luma / 4;
  auto frame = pool_->take(luma + 2 * chroma);
  frame->capture_width = w;
  frame->capture_height = h;
  frame->size = size;
  std::uint8_t* y = frame->i420.data();
  std::uint8_t* u = y + luma;
  std::uint8_t* v = u + chroma;
  // Planes as (offset, row bytes, first row, last row) of the converted span.
  const std::size_t first = rows.first, last = rows.last;
  struct Plane {
    std::size_t offset, row, first, last, rows;
  } planes[] = {{0, W, first, last, H},
                {luma, W / 2, first / 2, last / 2, H / 2},
                {luma + chroma, W / 2, first / 2, last / 2, H / 2}};
  if (same) {
    const std::uint8_t* old = last_->i420.data();
    for (const Plane& p : planes) {
      std::memcpy(frame->i420.data() + p.offset, old + p.offset, p.first * p.row);
      std::memcpy(frame->i420.data() + p.offset + p.last * p.row, old + p.offset + p.last * p.row,
                  (p.rows - p.last) * p.row);
    }
  }
  to_i420(layout, pixels + first * stride, stride, size.width,
          static_cast<std::uint32_t>(last - first), y + first * W, u + first / 2 * (W / 2),
          v + first / 2 * (W / 2));
  if (same) {
    const std::uint8_t* old = last_->i420.data();
    bool equal = true;
    for (const Plane& p : planes) {
      const std::size_t at = p.offset + p.first * p.row, bytes = (p.last - p.first) * p.row;
      equal = equal && std::memcmp(frame->i420.data() + at, old + at, bytes) == 0;
    }
    if (equal) return last_;
  }
  frame->serial = ++serial_;
  frame->captured_at = at;
  last_ = std::move(frame);
  return last_;
}

}  // namespace velmora::video
