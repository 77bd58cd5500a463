#include "host-app/context/app_context.hpp"

#include "base/utf8.hpp"
#include "base/version.hpp"
#include "platform/log.hpp"

#ifndef VELMORA_UPDATE_ENDPOINT
#define VELMORA_UPDATE_ENDPOINT ""
#endif
#ifndef VELMORA_UPDATE_PUBKEY
#define VELMORA_UPDATE_PUBKEY ""
#endif

namespace velmora::host {

AssetSet builtin_assets() {
  return {{"/index.html",
           "<!doctype html>\n<html lang=\"ko\">\n<head><meta charset=\"utf-8\"><title>Velmora"
           "</title></head>\n<body><p>The host UI is served by the agent on 127.0.0.1. This "
           "placeholder is never shown.</p></body>\n</html>\n"}};
}

Result<AppContext> build_app_context(AssetSet assets, const IconLoader& load_icon) {
  AppContext c;
  c.product_name = "Velmora";
  c.version = std::string(kVersion);
  c.identifier = "com.quillfen.velmora";
  auto version = parse_semver(c.version);
  if (!version) return fail("package version {} is not a semantic version", c.version);
  c.package = {c.product_name, *version, "", "", "host-app"};
  c.assets = std::move(assets);
  if (load_icon) {
    auto icon = load_icon();
    if (icon) {
      c.default_icon = std::move(*icon);
    } else {
      log::warn("host_app", "no default window icon: {:#}", icon.error());
    }
  }
  c.bundle = {{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
               "icons/icon.ico"},
              "legal/EULA.txt"};
  nlohmann::json endpoints = nlohmann::json::array();
  if (std::string_view(VELMORA_UPDATE_ENDPOINT).size() > 0)
    endpoints.push_back(VELMORA_UPDATE_ENDPOINT);
  c.facility_settings["updater"] = {
      {"endpoints", endpoints},
      {"pubkey", VELMORA_UPDATE_PUBKEY},
      {"requireSignedVersion", true},
      {"windows", {{"installMode", "passive"}}},
  };
  auto table = builtin_permission_table();
  if (!table) return std::unexpected(table.error());
  c.permissions = std::move(*table);
  return c;
}

Result<AppContext> context_thread_main(AssetSet assets, const IconLoader& load_icon) {
  return build_app_context(std::move(assets), load_icon);
}

std::string updater_pubkey(const AppContext& context) {
  auto it = context.facility_settings.find("updater");
  if (it == context.facility_settings.end() || !it->second.is_object()) return {};
  auto key = it->second.find("pubkey");
  if (key == it->second.end() || !key->is_string()) return {};
  return std::string(trim_white_space(key->get_ref<const std::string&>()));
}

}  // namespace velmora::host
