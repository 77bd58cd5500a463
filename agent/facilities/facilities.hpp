// The viewer session's facilities made of the libraries that do the work: the screen (X11 capture
// and the H.264 encoder), input (XTest), the clipboard (X11), sound (PulseAudio and Opus), file
// transfer, Ctrl+Alt+Del through the service's socket and the financial-window scan. An empty
// `x_display` is the environment's DISPLAY.
#pragma once

#include <memory>
#include <string>

#include "agent/desktop/fin_guard.hpp"
#include "agent/files/link.hpp"
#include "agent/session/facilities.hpp"
#include "sas/client.hpp"

namespace velmora::facilities {

// Displays by RandR, single pictures, and the session's encoder thread fed by the agent's one
// capture hub (a second hub for the test pattern).
std::shared_ptr<session::ScreenFacility> screen_facility(std::string x_display = {});
// The session's input thread; pointer positions reach the session.
std::shared_ptr<session::InputFacility> input_facility(std::string x_display = {});
// The agent's one owner of the X clipboard, opened at the first session (again at a later one
// while it cannot be opened), and each session's sync thread.
std::shared_ptr<session::ClipboardFacility> clipboard_facility(std::string x_display = {});
// The session's sound pipeline: captured system sound, or the test tone.
std::shared_ptr<session::AudioFacility> audio_facility();

// Fills the screen, input, clipboard and audio slots.
void add_media_facilities(session::Facilities& facilities, const std::string& x_display = {});

// What file transfer uses of the agent: the blocking pool, the HTTP client of fetches (system
// roots, and the agent's CA file once a session opens), and a reply wait as long as the session's.
std::shared_ptr<const files::FileServices> file_services(boost::asio::thread_pool& pool);

// File transfer over the session's "file" channel; every session's table starts with the agent
// state's file root.
std::shared_ptr<session::FileFacility> file_facility(
    std::shared_ptr<const files::FileServices> services);

// Ctrl+Alt+Del through the service's socket; each request keeps to the deadline it is given.
std::shared_ptr<session::SasClient> sas_client(sas::SasClientOptions options = {});

// The window scan of the shared, briefly cached guard; none without a guard (no display).
std::shared_ptr<session::WindowScanner> window_scanner(std::shared_ptr<desktop::FinGuard> guard);

}  // namespace velmora::facilities
