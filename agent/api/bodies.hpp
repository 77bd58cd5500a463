// The records that the local API's POST routes read from their JSON bodies. The settings route
// reads `state::Settings`, the permissions route `protocol::Permissions`, and the company,
// viewer, link and diagnostics-send routes the records of agent/org/routes.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/org/routes.hpp"
#include "protocol/json.hpp"

namespace velmora::api {

// The `false` initializer only fills the record before the read; the schema entry below, not the
// initializer, decides whether the key may be absent.
struct NoticeCollapsedBody {
  bool collapsed = false;
};
struct LogUploadBody {
  bool enabled = false;
};
// The reply does not echo `enabled`: the route answers with the state of the entry as read back
// after the change.
struct AutostartBody {
  bool enabled = false;
};
struct PinBody {
  bool pinned = false;
};
struct ShareBody {
  bool on = false;
};
struct PermanentBody {
  std::string password;
};
struct PrivacyBody {
  std::string pane;
};
struct RemoveBody {
  std::string code;
};
// The route trims both values. An empty address skips the address check, and a blank token is
// passed on as no token given rather than as an empty one.
struct ConnectionBody {
  std::string server_url;
  std::string access_token;
};
using org::ConnectBody;
using org::DiagSendBody;
using org::LinkBody;
using org::OrgCallBody;
using org::OrgConnectBody;
using org::OrgLoginBody;
using org::OrgPairBody;
using org::RegisterSelfBody;
using org::RevokeBody;
// `code` is raw text here; the route parses it before it uses `name` and answers 400 "bad_code"
// when that fails.
struct DeviceBody {
  std::string name;
  std::string code;
};

}  // namespace velmora::api

namespace velmora::protocol::json {

// `R` is declared ahead of the field list so that arguments such as `&R::pinned` resolve inside
// the specialization. `#T` gives the unqualified name, so a body of `[]` sent for PinBody is
// refused with a text naming "struct PinBody".
#define VELMORA_API_BODY(T, ...)                            \
  template <>                                               \
  struct RecordSchema<api::T> {                             \
    using R = api::T;                                       \
    static constexpr std::string_view name = #T;            \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  };

VELMORA_API_BODY(NoticeCollapsedBody, field<&R::collapsed>("collapsed"))
VELMORA_API_BODY(LogUploadBody, field<&R::enabled>("enabled"))
VELMORA_API_BODY(AutostartBody, field<&R::enabled>("enabled"))
VELMORA_API_BODY(PinBody, field<&R::pinned>("pinned"))
VELMORA_API_BODY(ShareBody, field<&R::on>("on"))
VELMORA_API_BODY(PermanentBody, field<&R::password>("password"))
VELMORA_API_BODY(PrivacyBody, field<&R::pane>("pane"))
VELMORA_API_BODY(RemoveBody, field<&R::code>("code"))
VELMORA_API_BODY(ConnectionBody, field<&R::server_url>("server_url"),
                 field<&R::access_token>("access_token", Presence::Default))
VELMORA_API_BODY(DeviceBody, field<&R::name>("name", Presence::Default), field<&R::code>("code"))

#undef VELMORA_API_BODY

}  // namespace velmora::protocol::json
