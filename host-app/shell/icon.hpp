// The application's icon: drawn by the program itself (no icon resource on Linux), and set as
// the default icon of every window.
#pragma once

#include "base/error.hpp"
#include "host-app/context/app_context.hpp"

namespace velmora::host::shell {

// A 32 x 32 RGBA picture: a blue disc with a white "V".
Result<Image> builtin_app_icon();

// Makes `icon` the default icon of the windows created from now on; main thread only.
void set_default_window_icon(const Image& icon);

}  // namespace velmora::host::shell
