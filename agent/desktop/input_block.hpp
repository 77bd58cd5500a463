// Local input blocking on X11: the physical slave keyboards and pointers are switched off through
// their XInput2 "Device Enabled" property, while the XTest devices that carry the viewer's input
// stay on. A device that appears (or is switched on) while blocked is switched off too. What is
// switched off is first handed to a guard process, which switches it back on should this process
// end while blocking, and written to a state file, which a later start reads when even the guard
// could not do it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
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

class InputGuard;
class HierarchyWatch;

// One blocker serves every holder (a viewer's session): input is blocked while at least one
// holder asks for it and comes back when the last one lets go.
class InputBlocker {
 public:
  // `state_file` remembers what is switched off; `display` empty: DISPLAY.
  explicit InputBlocker(std::filesystem::path state_file, std::string display = {});
  InputBlocker(const InputBlocker&) = delete;
  InputBlocker& operator=(const InputBlocker&) = delete;
  // Switches back on what this blocker switched off.
  ~InputBlocker();

  // `holder` asks for the block (on) or lets go of it (off). Blocking again also takes devices
  // added since. Fails with "BlockInput failed" and the cause; a failed block leaves nothing
  // switched off that was on and does not count the holder. A dry run only logs and succeeds.
  Status set(std::string_view holder, bool on, bool dry_run);

  // Switches on what the state file lists (a run that ended while blocking) and removes the
  // file; nothing to do without one. The file stays when the display cannot be reached.
  Status restore();

 private:
  Status hold(std::string_view holder);
  Status let_go(std::string_view holder);
  Status block();
  Status unblock();
  Status guard(std::uint16_t device);
  void hierarchy_changed();

  std::mutex m_;
  std::filesystem::path state_file_;
  std::string display_;
  std::set<std::string, std::less<>> holders_;
  std::vector<InputDevice> disabled_;
  std::unique_ptr<InputGuard> guard_;
  std::unique_ptr<HierarchyWatch> watch_;
};

}  // namespace velmora::desktop
