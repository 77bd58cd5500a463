// The built-in application context: the fixed settings the desktop shell needs before it runs.
// Every value is set when the executable is built; nothing changes while the process runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "host-app/context/permissions.hpp"
#include "host-app/context/semver.hpp"

namespace velmora::host {

// The embedded front-end pages, by path.
using AssetSet = std::map<std::string, std::string>;

struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

struct PackageInfo {
  std::string name;
  Semver version;
  std::string authors;
  std::string description;
  std::string module;
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::string licence_file;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  AssetSet assets;
  std::optional<Image> default_icon;  // none when it could not be loaded
  BundleSettings bundle;
  // Facility name to its settings; only "updater" has any.
  std::map<std::string, nlohmann::json> facility_settings;
  PermissionTable permissions;
};

// The placeholder page, the asset set's one file ("/index.html").
AssetSet builtin_assets();

// Loads the default window icon; an error is logged as a warning and the context goes without.
using IconLoader = std::function<Result<Image>()>;

// The complete context. Fails only when a built-in value does not parse.
Result<AppContext> build_app_context(AssetSet assets, const IconLoader& load_icon = {});

// The body of the context thread: the context, or the failure to build it.
Result<AppContext> context_thread_main(AssetSet assets, const IconLoader& load_icon = {});

// The trimmed text of the updater's "pubkey"; empty when missing or not a string.
std::string updater_pubkey(const AppContext& context);

}  // namespace velmora::host
