// Which window and page may call which page command: the permission catalogue, the grants and
// the command table resolved from them, and the admission rule applied to every page call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmora::host {

// The origin under which the shell serves its embedded pages.
inline constexpr std::string_view kBuiltinOrigin = "velmora://localhost";
// Plain-HTTP pages on 127.0.0.1, any port, path, query and fragment.
inline constexpr std::string_view kLoopbackPattern = "http://127.0.0.1:*/*";

// A command as a page names it: an application command has no facility.
struct CommandId {
  std::string facility;  // empty for the application's own commands
  std::string name;
  bool operator==(const CommandId&) const = default;
};

struct Permission {
  std::string id;
  std::vector<CommandId> allow;
  std::vector<CommandId> deny;
};

// The permissions of one command owner, and its default set (empty when it has none).
struct PermissionManifest {
  std::string owner;  // empty for the application
  std::vector<Permission> permissions;
  std::vector<std::string> default_set;
};

enum class Origin { builtin, loopback };

// The permissions given to the windows matching `windows` on pages from `origins`.
struct CapabilityGrant {
  std::string id;
  std::vector<std::string> windows;  // label patterns; "*" matches any run of characters
  std::vector<Origin> origins;
  std::vector<std::string> permissions;  // "owner:id" for a facility's, bare for the application's
};

// One way in for a command: any of the window patterns, from the origin.
struct CommandEntry {
  std::vector<std::string> windows;
  Origin origin;
  bool operator==(const CommandEntry&) const = default;
};

struct CommandRow {
  CommandId command;
  std::vector<CommandEntry> entries;
};

struct PermissionTable {
  std::vector<PermissionManifest> catalogue;
  std::vector<CapabilityGrant> grants;
  std::vector<CommandRow> commands;  // resolved from the grants
  // Application commands without a row are refused for every page.
  bool covers_app_commands = true;

  const CommandRow* row(const CommandId& command) const;
};

// The application's nine page commands, in name order.
const std::vector<std::string>& app_commands();
// The operations of the notification facility, the only facility a page may reach.
const std::vector<std::string>& notification_operations();

// The built-in table: the catalogue, the four grants of the desktop host and the resolved rows.
// Fails when a grant names a permission that the catalogue lacks.
Result<PermissionTable> builtin_permission_table();

// Expands the grants into command rows (a grant's windows once for the built-in origin, when
// it has it, then once per loopback pattern).
Result<std::vector<CommandRow>> resolve_commands(const std::vector<PermissionManifest>& catalogue,
                                                 const std::vector<CapabilityGrant>& grants);

// "viewer-*" matches "viewer-" and "viewer-3"; a pattern without "*" only its own text.
bool label_matches(std::string_view pattern, std::string_view label);
bool origin_matches(Origin origin, std::string_view page_url);

// Whether the window `label` showing `page_url` may call `command`.
bool admit(const PermissionTable& table, const CommandId& command, std::string_view label,
           std::string_view page_url);

}  // namespace velmora::host
