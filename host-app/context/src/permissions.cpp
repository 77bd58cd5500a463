#include "host-app/context/permissions.hpp"

#include <algorithm>
#include <optional>

namespace velmora::host {

namespace {

std::string dashed(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

PermissionManifest app_manifest() {
  PermissionManifest m;
  for (const auto& c : app_commands()) {
    m.permissions.push_back({"allow-" + dashed(c), {{"", c}}, {}});
    m.permissions.push_back({"deny-" + dashed(c), {}, {{"", c}}});
  }
  return m;
}

PermissionManifest notification_manifest() {
  PermissionManifest m{"notification", {}, {}};
  for (const auto& op : notification_operations()) {
    m.permissions.push_back({"allow-" + dashed(op), {{"notification", op}}, {}});
    m.permissions.push_back({"deny-" + dashed(op), {}, {{"notification", op}}});
    m.default_set.push_back("allow-" + dashed(op));
  }
  return m;
}

// The commands a granted permission allows; "owner:default" stands for the owner's default set.
Result<std::vector<CommandId>> allowed_by(const std::vector<PermissionManifest>& catalogue,
                                          std::string_view granted) {
  std::string_view owner, id = granted;
  if (auto colon = granted.find(':'); colon != std::string_view::npos) {
    owner = granted.substr(0, colon);
    id = granted.substr(colon + 1);
  }
  auto m = std::find_if(catalogue.begin(), catalogue.end(),
                        [&](const PermissionManifest& x) { return x.owner == owner; });
  if (m == catalogue.end()) return fail("unknown permission {}", granted);
  std::vector<std::string> ids{std::string(id)};
  if (id == "default") ids = m->default_set;
  std::vector<CommandId> out;
  for (const auto& want : ids) {
    auto p = std::find_if(m->permissions.begin(), m->permissions.end(),
                          [&](const Permission& x) { return x.id == want; });
    if (p == m->permissions.end()) return fail("unknown permission {}", granted);
    out.insert(out.end(), p->allow.begin(), p->allow.end());
  }
  return out;
}

}  // namespace

const std::vector<std::string>& app_commands() {
  static const std::vector<std::string> names{
      "pick_download_dir", "pick_launch_file", "quit_app",   "report_js_error",  "save_abort",
      "save_begin",        "save_end",         "save_write", "viewer_menu_sync",
  };
  return names;
}

const std::vector<std::string>& notification_operations() {
  static const std::vector<std::string> names{
      "is_permission_granted",
      "request_permission",
      "check_permissions",
      "permission_state",
      "notify",
      "show",
      "batch",
      "get_pending",
      "cancel",
      "cancel_all",
      "get_active",
      "remove_active",
      "register_action_types",
      "register_listener",
      "create_channel",
      "delete_channel",
      "list_channels",
  };
  return names;
}

const CommandRow* PermissionTable::row(const CommandId& command) const {
  auto it = std::find_if(commands.begin(), commands.end(),
                         [&](const CommandRow& r) { return r.command == command; });
  return it == commands.end() ? nullptr : &*it;
}

Result<std::vector<CommandRow>> resolve_commands(const std::vector<PermissionManifest>& catalogue,
                                                 const std::vector<CapabilityGrant>& grants) {
  std::vector<CommandRow> rows;
  for (const auto& g : grants) {
    for (const auto& granted : g.permissions) {
      auto commands = allowed_by(catalogue, granted);
      if (!commands) return std::unexpected(commands.error());
      for (const auto& c : *commands) {
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const CommandRow& r) { return r.command == c; });
        if (it == rows.end()) it = rows.insert(rows.end(), CommandRow{c, {}});
        for (Origin o : {Origin::builtin, Origin::loopback}) {
          if (std::find(g.origins.begin(), g.origins.end(), o) != g.origins.end())
            it->entries.push_back({g.windows, o});
        }
      }
    }
  }
  return rows;
}

Result<PermissionTable> builtin_permission_table() {
  PermissionTable t;
  t.catalogue = {app_manifest(), notification_manifest()};
  const std::vector<Origin> both{Origin::builtin, Origin::loopback};
  t.grants = {
      {"main-window",
       {"main"},
       both,
       {"allow-pick-download-dir", "allow-pick-launch-file", "allow-quit-app", "allow-save-abort",
        "allow-save-begin", "allow-save-end", "allow-save-write"}},
      {"viewer-windows",
       {"viewer-*"},
       both,
       {"allow-pick-download-dir", "allow-save-abort", "allow-save-begin", "allow-save-end",
        "allow-save-write", "allow-viewer-menu-sync"}},
      {"script-errors", {"main", "viewer-*"}, both, {"allow-report-js-error"}},
      {"main-notifications", {"main"}, {Origin::builtin}, {"notification:default"}},
  };
  auto rows = resolve_commands(t.catalogue, t.grants);
  if (!rows) return std::unexpected(std::move(rows.error()).context("build the command table"));
  t.commands = std::move(*rows);
  return t;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with "*" only.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

bool origin_matches(Origin origin, std::string_view url) {
  auto rest_after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (url.substr(0, prefix.size()) != prefix) return std::nullopt;
    return url.substr(prefix.size());
  };
  auto ends_authority = [](std::string_view rest) {
    return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
  };
  if (origin == Origin::builtin) {
    auto rest = rest_after(kBuiltinOrigin);
    return rest && ends_authority(*rest);
  }
  auto rest = rest_after("http://127.0.0.1");
  if (!rest) return false;
  if (!rest->empty() && (*rest)[0] == ':') {
    // Any port: up to five digits, no more than 65535.
    std::size_t n = 1;
    unsigned long port = 0;
    while (n < rest->size() && (*rest)[n] >= '0' && (*rest)[n] <= '9' && n <= 5)
      port = port * 10 + static_cast<unsigned>((*rest)[n++] - '0');
    if (port > 65535) return false;
    rest->remove_prefix(n);
  }
  return ends_authority(*rest);
}

bool admit(const PermissionTable& table, const CommandId& command, std::string_view label,
           std::string_view page_url) {
  const CommandRow* row = table.row(command);
  if (!row) return false;
  for (const auto& e : row->entries) {
    if (!origin_matches(e.origin, page_url)) continue;
    for (const auto& w : e.windows)
      if (label_matches(w, label)) return true;
  }
  return false;
}

}  // namespace velmora::host
