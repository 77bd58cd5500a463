// The saved company login: the record, the pages' view of it, and the file "org-session" beside
// agent.json, sealed for the current user.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "protocol/json.hpp"

namespace velmora::org {

struct OrgSession {
  std::string server;  // the company base the login belongs to
  std::string token;   // Bearer token
  std::string username;
  bool is_admin = false;
  bool is_client = false;
  std::optional<std::string> company;
  bool operator==(const OrgSession&) const = default;
};

// The pages' view of the login; never carries the token.
struct OrgSessionPublic {
  bool logged_in = false;
  std::optional<std::string> username;
  bool is_admin = false;
  bool is_client = false;
  std::optional<std::string> company;
  bool operator==(const OrgSessionPublic&) const = default;
};

inline constexpr std::string_view kOrgSessionFileName = "org-session";

// Reads the unsealed bytes: server, token, username and is_admin required; is_client false and
// company none when absent; a member given twice or text after the object is an error.
Result<OrgSession> parse_org_session(std::string_view bytes);
// None for a missing, unreadable, foreign-sealed or invalid file; nothing is logged.
std::optional<OrgSession> load_org_session(const std::filesystem::path& path);
// Compact JSON, sealed ("protect the login" when that fails), written atomically.
Status save_org_session(const std::filesystem::path& path, const OrgSession& session);
// Deletes the file; a missing file is fine, another failure is logged as a warning.
void remove_org_session(const std::filesystem::path& path);

}  // namespace velmora::org

namespace velmora::protocol::json {

template <>
struct RecordSchema<org::OrgSession> {
  using R = org::OrgSession;
  static constexpr std::string_view name = "OrgSession";
  static constexpr auto fields = std::tuple{
      field<&R::server>("server"),
      field<&R::token>("token"),
      field<&R::username>("username"),
      field<&R::is_admin>("is_admin"),
      field<&R::is_client>("is_client", Presence::Default),
      field<&R::company>("company", Presence::Optional),
  };
};

template <>
struct RecordSchema<org::OrgSessionPublic> {
  using R = org::OrgSessionPublic;
  static constexpr std::string_view name = "OrgSessionPublic";
  static constexpr auto fields = std::tuple{
      field<&R::logged_in>("logged_in"),
      field<&R::username>("username", Presence::Optional),
      field<&R::is_admin>("is_admin"),
      field<&R::is_client>("is_client"),
      field<&R::company>("company", Presence::Optional),
  };
};

}  // namespace velmora::protocol::json
