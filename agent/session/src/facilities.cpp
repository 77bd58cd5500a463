/*
 * Lists displays and takes screenshots with or without a screen facility. Without one, the test
 * pattern supplies a made-up display and frame, and with neither the list is empty. A display's
 * position in the list is its id, which ties the listing to a later screenshot request.
 */
#include "agent/session/facilities.hpp"

#include <array>

namespace velmora::session {

namespace {

std::vector<Display> list_displays(ScreenFacility* screen, bool test_pattern) {
  if (screen) return screen->list_displays(test_pattern);
  if (!test_pattern) return {};
  return viewer_displays(video::list_displays(video::ScreenSource{true, {}}));
}

}  // namespace

std::vector<Display> viewer_displays(const std::vector<video::ScreenDisplay>& listed) {
  std::vector<Display> out;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& d = listed[i];
    // The id is the position, so the third display gets 2, and screenshot_job looks it up by the
    // same number.
    out.push_back(Display{
        protocol::DisplayInfo{static_cast<std::uint32_t>(i), d.name, d.width, d.height, d.primary},
        d.x, d.y});
  }
  return out;
}

std::string_view sas_error_word(SasError e) {
  // The enum value is the index, so the words must stay in the enumerators' order, with one for
  // each.
  static constexpr std::array<std::string_view, 6> words{"unsupported",  "service_unavailable",
                                                         "bad_request",  "not_console_session",
                                                         "rate_limited", "failed"};
  return words[static_cast<std::size_t>(e)];
}

std::pair<std::uint64_t, std::vector<Display>> listed_displays(ScreenFacility* screen,
                                                               bool test_pattern) {
  // The count first: a change while listing is seen at the next tick.
  const std::uint64_t generation = screen ? screen->display_generation(test_pattern) : 0;
  return {generation, list_displays(screen, test_pattern)};
}

ScreenshotJob screenshot_job(std::shared_ptr<ScreenFacility> screen, bool test_pattern,
                             std::uint32_t index) {
  // The displays are listed afresh when the job runs, so an index that was good when the job was
  // made may end in "no display".
  return [screen = std::move(screen), test_pattern, index]() -> Result<std::vector<std::uint8_t>> {
    const auto list = list_displays(screen.get(), test_pattern);
    if (index >= list.size()) return fail("no display");
    const Display& d = list[index];
    // Without a facility the list holds test pattern displays only, so a pattern frame is the
    // right picture here.
    auto frame = screen ? screen->capture(d)
                        : CapturedFrame{video::test_pattern_frame(d.info.width, d.info.height, 0),
                                        d.info.width, d.info.height};
    if (!frame) return std::unexpected(std::move(frame.error()));
    return encode_png(frame->pixels, frame->width, frame->height);
  };
}

}  // namespace velmora::session
