// Local input blocking on X11: the physical slave keyboards and pointers are switched off through
// their XInput2 "Device Enabled" property, while the XTest devices that carry the viewer's input
// stay on. What was switched off is written to a state file first, so that a later start can
// switch it back on after a crash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace velmora::desktop {

struct InputDevice {
  std::uint16_t id = 0;
  std::string name;
  bool keyboard = false;  // a keyboard; else a pointer
  bool xtest = false;     // one of the server's XTest devices
  bool enabled = false;
};

// The slave keyboards and pointers of the display (empty: DISPLAY), attached or floating (as
// disabled ones are), in the server's order.
Result<std::vector<InputDevice>> list_input_devices(const std::string& display = {});

class InputBlocker {
 public:
  // `state_file` remembers what is switched off; `display` empty: DISPLAY.
  explicit InputBlocker(std::filesystem::path state_file, std::string display = {});
  InputBlocker(const InputBlocker&) = delete;
  InputBlocker& operator=(const InputBlocker&) = delete;
  // Switches back on what this blocker switched off.
  ~InputBlocker();

  // Blocks (on) or unblocks local input. Blocking again also takes devices added since. Fails
  // with "BlockInput failed" and the cause; a failed block leaves nothing switched off. A dry
  // run only logs and succeeds.
  Status set(bool on, bool dry_run);

  // Switches on what the state file lists (a run that ended while blocking) and removes the
  // file; nothing to do without one. The file stays when the display cannot be reached.
  Status restore();

 private:
  Status block();
  Status unblock();

  std::mutex m_;
  std::filesystem::path state_file_;
  std::string display_;
  std::vector<InputDevice> disabled_;
};

}  // namespace velmora::desktop
