// The update facility: asks the release endpoint for a newer version, downloads the package
// into a private file while hashing it, checks its minisign signature and signed version, and
// installs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "agent/http/client.hpp"
#include "base/error.hpp"
#include "host-app/context/app_context.hpp"
#include "host-app/update/install.hpp"

namespace velmora::host::update {

// This build's platform key in a manifest's "platforms".
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
// The largest package accepted; a longer download fails before more is written.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;
// The largest manifest read.
inline constexpr std::uint64_t kMaxManifestBytes = 1u << 20;

// What the host adds to the context's settings when it builds an updater.
struct UpdaterOptions {
  std::string pubkey;  // the trimmed "pubkey"
  std::chrono::milliseconds check_timeout{std::chrono::seconds(60)};
  std::optional<std::filesystem::path> ca_file;  // added to the system roots
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  // The installation to replace; the running program when none.
  std::optional<Installation> installation;
};

struct UpdateOffer {
  std::string current_version;
  std::string version;  // semantic-version form, without a leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string download_url;
  std::string signature;  // Base64 of the minisign signature file
  std::chrono::milliseconds download_timeout{std::chrono::seconds(3600)};
};

// A downloaded package whose signature and signed version were checked.
struct VerifiedPackage {
  StagedPackage file;
  std::uint64_t size = 0;
};

// (chunk length, total length when known)
using ChunkFn = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

class Updater {
 public:
  // Fails without an endpoint, with an endpoint that is not HTTPS, on an unsupported platform,
  // or when the running executable cannot be found.
  static Result<Updater> build(const AppContext& context, UpdaterOptions options);

  // None when there is no newer version.
  Result<std::optional<UpdateOffer>> check_for_update() const;
  // Awaited on the caller's executor without holding a thread while it waits; the package is
  // hashed, written and checked on `pool`. on_chunk runs on the request's strand.
  runtime::Task<Result<VerifiedPackage>> download_update(UpdateOffer offer, ChunkFn on_chunk,
                                                         std::function<void()> on_end,
                                                         boost::asio::thread_pool& pool) const;
  // Replaces the installation and starts it again; answers on failure (or when a test's exec
  // answers).
  Status install_update(const UpdateOffer& offer, VerifiedPackage package) const;

  const std::string& current_version() const { return current_version_; }

 private:
  Updater() = default;
  std::vector<std::string> endpoints_;
  std::string current_version_;
  std::string pubkey_;
  bool require_signed_version_ = true;
  std::chrono::milliseconds check_timeout_{};
  std::uint64_t max_package_bytes_ = kMaxPackageBytes;
  Installation installation_;
  std::shared_ptr<http::Client> client_;
};

// The offer of a release manifest's text: none when its version is not newer than
// `current_version`, an error when it cannot be read or has no package for this platform.
Result<std::optional<UpdateOffer>> read_manifest(std::string_view json_text,
                                                 std::string_view current_version);

// The endpoint with its template variables replaced.
std::string fill_endpoint(std::string url, std::string_view current_version);

}  // namespace velmora::host::update
