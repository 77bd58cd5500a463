#include "agent/state/dpapi.hpp"

#include "platform/log.hpp"
#include "platform/secret.hpp"

namespace velmora::state {
namespace {

constexpr std::uint64_t kMaxInput = std::uint64_t{1} << 32;

std::optional<std::vector<std::uint8_t>> drop_error(Result<std::vector<std::uint8_t>> r,
                                                    std::string_view what) {
  if (r) return std::move(*r);
  log::debug("agent::state", "{}: {:#}", what, r.error());
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> dpapi_protect(const std::filesystem::path& key_folder,
                                                       std::span<const std::uint8_t> data) {
  if (data.size() >= kMaxInput) return std::nullopt;
  return drop_error(platform::protect_user_data(key_folder, data), "protect data");
}

std::optional<std::vector<std::uint8_t>> dpapi_unprotect(const std::filesystem::path& key_folder,
                                                         std::span<const std::uint8_t> sealed) {
  if (sealed.size() >= kMaxInput) return std::nullopt;
  return drop_error(platform::unprotect_user_data(key_folder, sealed), "unprotect data");
}

}  // namespace velmora::state
