// The records that the local API's POST routes read from their JSON bodies. The settings route
// reads `state::Settings` and the permissions route `protocol::Permissions`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/json.hpp"

namespace velmora::api {

struct NoticeCollapsedBody {
  bool collapsed = false;
};
struct LogUploadBody {
  bool enabled = false;
};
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
struct ConnectionBody {
  std::string server_url;
  std::string access_token;
};
struct DiagSendBody {
  std::string id;
  std::string memo;
};
struct DeviceBody {
  std::string name;
  std::string code;
};
struct ConnectBody {
  std::string code;
  std::string name;
};
struct OrgPairBody {
  std::string code;
  std::string name;
};
struct OrgConnectBody {
  std::string device_id;
  std::string name;
};
struct LinkBody {
  std::string page;
  std::optional<std::uint64_t> item_id;
};
struct OrgLoginBody {
  std::string username;
  std::string password;
  std::optional<std::string> totp;
};
struct RegisterSelfBody {
  std::string name;
  std::optional<std::int64_t> group_id;
  bool reregister = false;
};
struct RevokeBody {
  std::optional<std::int64_t> user_id;
  bool all = false;
};
struct OrgCallBody {
  std::string method;
  std::string path;
  std::optional<nlohmann::json> body;  // null or absent: none
};

}  // namespace velmora::api

namespace velmora::protocol::json {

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
VELMORA_API_BODY(DiagSendBody, field<&R::id>("id"), field<&R::memo>("memo", Presence::Default))
VELMORA_API_BODY(DeviceBody, field<&R::name>("name", Presence::Default), field<&R::code>("code"))
VELMORA_API_BODY(ConnectBody, field<&R::code>("code"), field<&R::name>("name", Presence::Default))
VELMORA_API_BODY(OrgPairBody, field<&R::code>("code"), field<&R::name>("name", Presence::Default))
VELMORA_API_BODY(OrgConnectBody, field<&R::device_id>("device_id"),
                 field<&R::name>("name", Presence::Default))
VELMORA_API_BODY(LinkBody, field<&R::page>("page"),
                 field<&R::item_id>("item_id", Presence::Optional))
VELMORA_API_BODY(OrgLoginBody, field<&R::username>("username"), field<&R::password>("password"),
                 field<&R::totp>("totp", Presence::Optional))
VELMORA_API_BODY(RegisterSelfBody, field<&R::name>("name", Presence::Default),
                 field<&R::group_id>("group_id", Presence::Optional),
                 field<&R::reregister>("reregister", Presence::Default))
VELMORA_API_BODY(RevokeBody, field<&R::user_id>("user_id", Presence::Optional),
                 field<&R::all>("all", Presence::Default))
VELMORA_API_BODY(OrgCallBody, field<&R::method>("method"), field<&R::path>("path"),
                 field<&R::body>("body", Presence::Optional))

#undef VELMORA_API_BODY

}  // namespace velmora::protocol::json
