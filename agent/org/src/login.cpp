/*
 * Keeps the company login on disk as sealed JSON. Saving serializes the session, seals the text
 * and writes the file atomically, while loading reads, unseals and parses it. Both sides take the
 * key folder from the session path, so they must be given the same path.
 */
#include "agent/org/login.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "agent/state/dpapi.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"

namespace velmora::org {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The sealing key lives in the folder of agent.json.
std::filesystem::path key_folder(const std::filesystem::path& path) {
  // A bare file name has no parent path, so the current folder holds the key.
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

Result<OrgSession> parse_org_session(std::string_view bytes) {
  return protocol::json::read<OrgSession>(bytes);
}

// A missing file, a failed unseal and a failed parse all give nullopt, so the caller cannot tell a
// damaged login from none.
std::optional<OrgSession> load_org_session(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto plain = state::dpapi_unprotect(key_folder(path), bytes_of(sealed));
  if (!plain) return std::nullopt;
  auto session = parse_org_session(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!session) return std::nullopt;
  return std::move(*session);
}

Status save_org_session(const std::filesystem::path& path, const OrgSession& session) {
  std::string text = protocol::json::to_string(session);
  auto sealed = state::dpapi_protect(key_folder(path), bytes_of(text));
  if (!sealed) return fail("protect the login");
  return platform::write_file_atomic(path, std::span<const std::uint8_t>(*sealed));
}

void remove_org_session(const std::filesystem::path& path) {
  std::error_code ec;
  // A file already gone counts as removed and gives no warning.
  if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    log::warn("agent::org_session", "cannot remove the saved company login: {}", ec.message());
}

}  // namespace velmora::org
