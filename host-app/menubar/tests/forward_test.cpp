/*
 * Checks forwarding with plain callbacks instead of windows. One test compares the exact script
 * text made for an id; the other gives a row of pretend windows to the forward helper, which
 * records what each would have been asked to evaluate.
 */
#include "host-app/menubar/forward.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::host::menubar {
namespace {

TEST(MenuHookScript, IdIsWrittenAsAJsonStringLiteral) {
  struct Case {
    std::string id, literal;
  };
  const std::vector<Case> cases = {
      {"vm:quality:medium", R"("vm:quality:medium")"},
      {"vm:special:a\"b", R"("vm:special:a\"b")"},
      {"vm:special:a\\b", R"("vm:special:a\\b")"},
      {"vm:special:\"\\\"", R"("vm:special:\"\\\"")"},
      {"vm:\b\t\n\f\r", R"("vm:\b\t\n\f\r")"},
      {std::string("vm:\0\x01\x0b\x1a\x1f", 8), R"("vm:\u0000\u0001\u000b\u001a\u001f")"},
      {"vm:\x7f ~/'", "\"vm:\x7f ~/'\""},
      {"vm:special:한글…😀", "\"vm:special:한글…😀\""},
      {"vm:special:\");alert(1);(\"", R"("vm:special:\");alert(1);(\"")"},
      {"vm:special:</script>\u2028", "\"vm:special:</script>\u2028\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(menu_hook_script(c.id), "window.__lvMenu&&window.__lvMenu(" + c.literal + ")")
        << c.id;
  }
}

// The windows of one moment: which are viewers, which have the focus, which cannot say.
struct Window {
  std::string label;
  // Holds an error when the window cannot tell whether it has the focus.
  Result<bool> focus;
};

std::vector<std::string> forward(std::string_view id, const std::vector<Window>& windows) {
  std::vector<std::string> evaluated;  // "label: script"
  std::vector<MenuTarget> targets;
  for (const auto& w : windows) {
    // The recording list is captured by reference, which holds because forward_menu_event calls
    // the targets before it returns.
    targets.push_back({w.label, [focus = w.focus] { return focus; },
                       [&evaluated, label = w.label](const std::string& script) {
                         evaluated.push_back(label + ": " + script);
                       }});
  }
  forward_menu_event(id, targets);
  return evaluated;
}

TEST(ForwardMenuEvent, GoesToTheFirstFocusedViewerWindowOnly) {
  const Result<bool> yes = true, no = false;
  const Result<bool> broken = std::unexpected(Error("focus query failed"));
  // Traced in order: "main" and "notice" have the focus but are no viewers, viewer-0 has none,
  // viewer-1 answers with an error, so viewer-2 gets the script. viewer-3 claims the focus too but
  // comes after the first match.
  const std::vector<Window> mixed = {{"main", yes},        {"notice", yes},   {"viewer-0", no},
                                     {"viewer-1", broken}, {"viewer-2", yes}, {"viewer-3", yes}};
  const std::vector<Window> unfocused = {{"main", yes}, {"viewer-0", no}, {"viewer-1", broken}};
  const std::string hook = "window.__lvMenu&&window.__lvMenu(";
  struct Case {
    std::string id;
    const std::vector<Window>* windows;
    std::vector<std::string> want;
  };
  // The prefix must stand at the very start and in lower case: "VM:mute" and "xvm:mute" go
  // nowhere, while a bare "vm:" is forwarded.
  const std::vector<Case> cases = {
      {"vm:quality:medium", &mixed, {"viewer-2: " + hook + R"("vm:quality:medium"))"}},
      {"vm:special:x\"", &mixed, {"viewer-2: " + hook + R"("vm:special:x\""))"}},
      {"vm:", &mixed, {"viewer-2: " + hook + R"("vm:"))"}},
      {"vm:mute", &unfocused, {}},
      {"open", &mixed, {}},
      {"quit", &mixed, {}},
      {"vm", &mixed, {}},
      {"v", &mixed, {}},
      {"", &mixed, {}},
      {"VM:mute", &mixed, {}},
      {"xvm:mute", &mixed, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(forward(c.id, *c.windows), c.want) << c.id;
}

}  // namespace
}  // namespace velmora::host::menubar
