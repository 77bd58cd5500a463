// The session's screen, input, clipboard and sound facilities, made of the X11 capture and
// encoder, XTest injection, the X clipboard and the PulseAudio pipeline.
//
// Interface:
//   screen_facility(x_display): displays by RandR, single pictures, and the session's encoder
//     thread fed by the agent's one capture hub (a second hub for the test pattern).
//   input_facility(x_display): the session's input thread; pointer positions reach the session.
//   clipboard_facility(x_display): the agent's one owner of the X clipboard, opened at the first
//     session (again at a later one while it cannot be opened), and each session's sync thread.
//   audio_facility(): the session's sound pipeline (captured system sound or the test tone).
//   add_media_facilities(facilities, x_display): the four slots of a session's Facilities.
//   An empty x_display is the environment's DISPLAY.
#pragma once

#include <memory>
#include <string>

#include "agent/session/facilities.hpp"

namespace velmora::media {

std::shared_ptr<session::ScreenFacility> screen_facility(std::string x_display = {});
std::shared_ptr<session::InputFacility> input_facility(std::string x_display = {});
std::shared_ptr<session::ClipboardFacility> clipboard_facility(std::string x_display = {});
std::shared_ptr<session::AudioFacility> audio_facility();

// Fills the screen, input, clipboard and audio slots.
void add_media_facilities(session::Facilities& facilities, const std::string& x_display = {});

}  // namespace velmora::media
