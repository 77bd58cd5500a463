// Signalling messages from the server, the WebRTC signalling payload and the viewer grant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "protocol/json.hpp"
#include "protocol/records.hpp"
#include "protocol/session.hpp"

namespace velmora::protocol {

// --- SignalPayload: the payload of "signal" in both directions.

namespace signal_payload {
struct Sdp {
  std::string sdp_type;
  std::string sdp;
  bool operator==(const Sdp&) const = default;
};
struct Ice {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  bool operator==(const Ice&) const = default;
};
// "grant" on the wire.
struct SignedGrant {
  std::string grant;      // the Grant record's JSON text, exactly as signed
  std::string signature;  // Ed25519 signature over `grant`, standard Base64
  bool operator==(const SignedGrant&) const = default;
};
struct Bye {
  bool operator==(const Bye&) const = default;
};
}  // namespace signal_payload

struct SignalPayload {
  using Sdp = signal_payload::Sdp;
  using Ice = signal_payload::Ice;
  using SignedGrant = signal_payload::SignedGrant;
  using Bye = signal_payload::Bye;
  std::variant<Sdp, Ice, SignedGrant, Bye> value;
  bool operator==(const SignalPayload&) const = default;
};

// A server-signed viewer grant.
struct Grant {
  std::uint32_t v = 0;
  std::string user;
  std::string device;
  std::string viewer_fp;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  std::string nonce;
  bool operator==(const Grant&) const = default;
};

// Reads a Grant from the text of a grant payload.
Result<Grant> parse_grant(std::string_view text);

// --- Server policy and ICE servers.

struct PolicyBody {
  std::optional<std::string> approval;
  std::optional<Permissions> default_permissions;
  std::optional<std::uint32_t> idle_minutes;
  std::optional<std::vector<std::string>> allow_cidrs;
  bool operator==(const PolicyBody&) const = default;
};

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  bool operator==(const IceServer&) const = default;
};

// --- ServerToAgent: every message the server sends over the signalling WebSocket.

enum class ProgramAction { Start, Stop };

// The action's word in log lines: "Start" or "Stop".
std::string_view program_action_label(ProgramAction action);

namespace server_to_agent {
struct Registered {
  std::string server_public_key;
};
struct ConnectRequest {
  std::string session_id;
  std::string source;
  std::vector<IceServer> ice_servers;
  std::optional<std::string> user;
  std::optional<std::string> viewer_name;
};
struct Signal {
  std::string session_id;
  SignalPayload payload;
};
struct Policy {
  std::uint64_t rev = 0;
  PolicyBody policy;
};
struct AuditAck {
  std::vector<std::string> nonces;
};
struct Code {
  std::string code;
  bool pinned = false;
  std::optional<std::uint64_t> expires_at;
};
struct DeviceStatuses {
  std::vector<DeviceStatus> devices;
};
struct OrgDevice {
  bool managed = false;
  std::optional<std::string> name;
};
struct PrinterCheck {
  std::string request_id;
};
struct PrinterTest {
  std::string request_id;
  std::string port;
  std::uint32_t baud = 0;
  std::vector<std::string> lines;
};
struct ProgramControl {
  std::string request_id;
  std::uint32_t index = 0;
  std::string label;
  ProgramAction action = ProgramAction::Start;
};
struct Wake {
  std::string request_id;
  std::string mac;
  std::optional<std::string> ip;
  std::optional<std::uint8_t> prefix;
};
struct LogCollect {
  std::string request_id;
  std::uint32_t days = 0;
};
// "error" on the wire: the server refuses or ends the connection.
struct ServerError {
  std::string reason;
};
struct Pong {};
}  // namespace server_to_agent

struct ServerToAgent {
  using Registered = server_to_agent::Registered;
  using ConnectRequest = server_to_agent::ConnectRequest;
  using Signal = server_to_agent::Signal;
  using Policy = server_to_agent::Policy;
  using AuditAck = server_to_agent::AuditAck;
  using Code = server_to_agent::Code;
  using DeviceStatuses = server_to_agent::DeviceStatuses;
  using OrgDevice = server_to_agent::OrgDevice;
  using PrinterCheck = server_to_agent::PrinterCheck;
  using PrinterTest = server_to_agent::PrinterTest;
  using ProgramControl = server_to_agent::ProgramControl;
  using Wake = server_to_agent::Wake;
  using LogCollect = server_to_agent::LogCollect;
  using ServerError = server_to_agent::ServerError;
  using Pong = server_to_agent::Pong;

  std::variant<Registered, ConnectRequest, Signal, Policy, AuditAck, Code, DeviceStatuses,
               OrgDevice, PrinterCheck, PrinterTest, ProgramControl, Wake, LogCollect, ServerError,
               Pong>
      value;

  // Reads one message from the whole text of one WebSocket text message.
  static Result<ServerToAgent> deserialize(std::string_view text);
};

}  // namespace velmora::protocol

namespace velmora::protocol::json {

template <>
struct RecordSchema<signal_payload::Sdp> {
  static constexpr std::string_view name = "Sdp";
  static constexpr auto fields = std::tuple{
      field<&signal_payload::Sdp::sdp_type>("sdp_type"),
      field<&signal_payload::Sdp::sdp>("sdp"),
  };
};
template <>
struct RecordSchema<signal_payload::Ice> {
  static constexpr std::string_view name = "Ice";
  static constexpr auto fields = std::tuple{
      field<&signal_payload::Ice::candidate>("candidate"),
      field<&signal_payload::Ice::sdp_mid>("sdp_mid", Presence::Optional),
      field<&signal_payload::Ice::sdp_mline_index>("sdp_mline_index", Presence::Optional),
  };
};
template <>
struct RecordSchema<signal_payload::SignedGrant> {
  static constexpr std::string_view name = "Grant";
  static constexpr auto fields = std::tuple{
      field<&signal_payload::SignedGrant::grant>("grant"),
      field<&signal_payload::SignedGrant::signature>("signature"),
  };
};
template <>
struct RecordSchema<signal_payload::Bye> {
  static constexpr std::string_view name = "Bye";
  static constexpr std::tuple<> fields{};
};
template <>
struct UnionSchema<SignalPayload> {
  static constexpr std::string_view name = "SignalPayload";
  static constexpr std::string_view tag_key = "kind";
  static constexpr bool tag_by_index = true;
};

template <>
struct RecordSchema<Grant> {
  static constexpr std::string_view name = "Grant";
  static constexpr auto fields = std::tuple{
      field<&Grant::v>("v"),           field<&Grant::user>("user"),
      field<&Grant::device>("device"), field<&Grant::viewer_fp>("viewer_fp"),
      field<&Grant::iat>("iat"),       field<&Grant::exp>("exp"),
      field<&Grant::nonce>("nonce"),
  };
};

template <>
struct RecordSchema<PolicyBody> {
  static constexpr std::string_view name = "PolicyBody";
  static constexpr bool deny_unknown = true;
  static constexpr bool optional_tail = true;
  static constexpr auto fields = std::tuple{
      field<&PolicyBody::approval>("approval", Presence::Optional),
      field<&PolicyBody::default_permissions>("default_permissions", Presence::Optional),
      field<&PolicyBody::idle_minutes>("idle_minutes", Presence::Optional),
      field<&PolicyBody::allow_cidrs>("allow_cidrs", Presence::Optional),
  };
};

template <>
struct RecordSchema<IceServer> {
  static constexpr std::string_view name = "IceServer";
  static constexpr bool optional_tail = true;
  static constexpr auto fields = std::tuple{
      field<&IceServer::urls>("urls"),
      field<&IceServer::username>("username", Presence::Optional),
      field<&IceServer::credential>("credential", Presence::Optional),
  };
};

template <>
struct EnumSchema<ProgramAction> {
  static constexpr std::array<std::string_view, 2> names{"start", "stop"};
};

// The server's messages: optional fields at the end of the array form may be left off.
#define VELMORA_S2A_RECORD(T, ...)                          \
  template <>                                               \
  struct RecordSchema<server_to_agent::T> {                 \
    using R = server_to_agent::T;                           \
    static constexpr std::string_view name = #T;            \
    static constexpr bool optional_tail = true;             \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  };

VELMORA_S2A_RECORD(Registered, field<&R::server_public_key>("server_public_key"))
VELMORA_S2A_RECORD(ConnectRequest, field<&R::session_id>("session_id"), field<&R::source>("source"),
                   field<&R::ice_servers>("ice_servers"),
                   field<&R::user>("user", Presence::Optional),
                   field<&R::viewer_name>("viewer_name", Presence::Optional))
VELMORA_S2A_RECORD(Signal, field<&R::session_id>("session_id"), field<&R::payload>("payload"))
VELMORA_S2A_RECORD(Policy, field<&R::rev>("rev"), field<&R::policy>("policy"))
VELMORA_S2A_RECORD(AuditAck, field<&R::nonces>("nonces"))
VELMORA_S2A_RECORD(Code, field<&R::code>("code"), field<&R::pinned>("pinned"),
                   field<&R::expires_at>("expires_at", Presence::Optional))
VELMORA_S2A_RECORD(DeviceStatuses, field<&R::devices>("devices"))
VELMORA_S2A_RECORD(OrgDevice, field<&R::managed>("managed"),
                   field<&R::name>("name", Presence::Optional))
VELMORA_S2A_RECORD(PrinterCheck, field<&R::request_id>("request_id"))
VELMORA_S2A_RECORD(PrinterTest, field<&R::request_id>("request_id"), field<&R::port>("port"),
                   field<&R::baud>("baud"), field<&R::lines>("lines"))
VELMORA_S2A_RECORD(ProgramControl, field<&R::request_id>("request_id"), field<&R::index>("index"),
                   field<&R::label>("label"), field<&R::action>("action"))
VELMORA_S2A_RECORD(Wake, field<&R::request_id>("request_id"), field<&R::mac>("mac"),
                   field<&R::ip>("ip", Presence::Optional),
                   field<&R::prefix>("prefix", Presence::Optional))
VELMORA_S2A_RECORD(LogCollect, field<&R::request_id>("request_id"), field<&R::days>("days"))
#undef VELMORA_S2A_RECORD

template <>
struct RecordSchema<server_to_agent::ServerError> {
  using R = server_to_agent::ServerError;
  static constexpr std::string_view name = "Error";
  static constexpr bool optional_tail = true;
  static constexpr auto fields = std::tuple{field<&R::reason>("reason")};
};

template <>
struct RecordSchema<server_to_agent::Pong> {
  static constexpr std::string_view name = "Pong";
  static constexpr std::tuple<> fields{};
};

template <>
struct UnionSchema<ServerToAgent> {
  static constexpr std::string_view name = "ServerToAgent";
  static constexpr std::string_view tag_key = "type";
};

}  // namespace velmora::protocol::json
