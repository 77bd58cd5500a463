// The process's X connections, one at a time.
#pragma once

#include <mutex>

namespace velmora::platform {

// Held around every connection to an X server the process makes (xcb_connect, XOpenDisplay,
// gtk_init): connecting names the authority file in a static buffer of libXau's (XauFileName),
// which two threads connecting at once would share.
std::mutex& x_connect_lock();

}  // namespace velmora::platform
