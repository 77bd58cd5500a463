// Every message the agent sends to the server over the signalling WebSocket (written only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/audit.hpp"
#include "protocol/json.hpp"
#include "protocol/records.hpp"
#include "protocol/signal.hpp"

namespace velmora::protocol {

namespace agent_to_server {
// The two ways of saying "none" differ here: access_token is a plain string, tested with empty(),
// while enrollment_token and sysinfo are std::optional, tested with has_value(). An
// enrollment_token set to "" is therefore a present token, and such a Register is unequal to one
// without it.
struct Register {
  std::string device_id{};
  std::string device_secret{};
  std::string access_token{};                     // empty when the agent has none
  std::optional<std::string> enrollment_token{};  // none once a server key is pinned
  std::optional<SysInfo> sysinfo{};
  bool operator==(const Register&) const = default;
};
// accept starts false, so a reply in which only session_id was filled in is a refusal. The type
// does not tie reason to accept: the code that builds a refusal has to set reason itself.
struct ConnectReply {
  std::string session_id{};
  bool accept = false;
  std::optional<std::string> reason{};  // "forbidden", "busy" or "limit" when refused
  bool operator==(const ConnectReply&) const = default;
};
// session_id stands beside the payload, so a receiver can pick the session before it looks into
// the payload.
struct Signal {
  std::string session_id{};
  SignalPayload payload{};
  bool operator==(const Signal&) const = default;
};
// Carries a batch of events. Equality compares them position by position, so the same events in
// another order make an unequal message.
struct Audit {
  std::vector<AuditEvent> events{};
  bool operator==(const Audit&) const = default;
};
// Holds the state itself and not a flip of the old one, so sending the same message twice says no
// more than sending it once.
struct SetCodePinned {
  bool pinned = false;
  bool operator==(const SetCodePinned&) const = default;
};
// There is nothing to fill in: which alternative the variant holds is the whole message.
struct NewCode {
  bool operator==(const NewCode&) const = default;
};
// The periodic device report ("status" on the wire).
struct StatusReport {
  // A report without disks has an empty vector, whereas hardware and net can each be left unset on
  // their own.
  std::vector<DiskUsage> disks{};
  std::optional<Hardware> hardware{};
  std::optional<NetInfo> net{};
  bool operator==(const StatusReport&) const = default;
};
// error stands beside ports instead of replacing them, so one result can hold both checked ports
// and an error, or neither.
struct PrinterCheckResult {
  std::string request_id{};
  std::vector<PortCheck> ports{};
  std::optional<std::string> error{};
  bool operator==(const PrinterCheckResult&) const = default;
};
struct PrinterTestResult {
  std::string request_id{};
  std::string result{};
  bool operator==(const PrinterTestResult&) const = default;
};
struct ProgramControlResult {
  std::string request_id{};
  std::string result{};
  // Unset and empty differ: std::nullopt gives no list, an empty vector is a list without
  // programs, and operator== tells them apart.
  std::optional<std::vector<ProgramStatus>> programs{};
  bool operator==(const ProgramControlResult&) const = default;
};
struct WakeResult {
  std::string request_id{};
  std::string result{};
  bool operator==(const WakeResult&) const = default;
};
// Parts can share one request_id, source and file. They carry no sequence number, so their order
// is the order of sending, which a WebSocket connection keeps.
struct LogCollectPart {
  std::string request_id{};
  std::string source{};
  std::string file{};
  std::vector<std::string> lines{};
  bool operator==(const LogCollectPart&) const = default;
};
// lines is a count here, while LogCollectPart has the texts themselves under the same name. bytes
// has 64 bits because 32 would end at 4294967295, one short of 4 GiB.
struct LogCollectResult {
  std::string request_id{};
  std::string result{};
  std::uint32_t files = 0;
  std::uint32_t lines = 0;
  std::uint64_t bytes = 0;
  bool truncated = false;
  bool operator==(const LogCollectResult&) const = default;
};
struct LookupDevices {
  std::vector<std::string> codes{};
  bool operator==(const LookupDevices&) const = default;
};
struct OrgDeviceAck {
  bool managed = false;
  bool operator==(const OrgDeviceAck&) const = default;
};
// A message of this protocol in JSON text, not the ping control frame that WebSocket itself
// defines.
struct Ping {
  bool operator==(const Ping&) const = default;
};
}  // namespace agent_to_server

// The aliases let callers write AgentToServer::Ping without the inner namespace, which keeps these
// names apart from others in the protocol, such as the Ping of the control channel.
struct AgentToServer {
  using Register = agent_to_server::Register;
  using ConnectReply = agent_to_server::ConnectReply;
  using Signal = agent_to_server::Signal;
  using Audit = agent_to_server::Audit;
  using SetCodePinned = agent_to_server::SetCodePinned;
  using NewCode = agent_to_server::NewCode;
  using StatusReport = agent_to_server::StatusReport;
  using PrinterCheckResult = agent_to_server::PrinterCheckResult;
  using PrinterTestResult = agent_to_server::PrinterTestResult;
  using ProgramControlResult = agent_to_server::ProgramControlResult;
  using WakeResult = agent_to_server::WakeResult;
  using LogCollectPart = agent_to_server::LogCollectPart;
  using LogCollectResult = agent_to_server::LogCollectResult;
  using LookupDevices = agent_to_server::LookupDevices;
  using OrgDeviceAck = agent_to_server::OrgDeviceAck;
  using Ping = agent_to_server::Ping;

  // A default-built message holds the first alternative, a Register with empty credentials, so
  // value has to be set before sending. A new kind of message needs a struct above, a place here
  // and a RecordSchema below.
  std::variant<Register, ConnectReply, Signal, Audit, SetCodePinned, NewCode, StatusReport,
               PrinterCheckResult, PrinterTestResult, ProgramControlResult, WakeResult,
               LogCollectPart, LogCollectResult, LookupDevices, OrgDeviceAck, Ping>
      value;
  bool operator==(const AgentToServer&) const = default;

  // Appends the message's compact JSON text.
  void serialize(std::string& out) const;
  // The message's text, for one WebSocket text message.
  std::string to_json() const;
};

}  // namespace velmora::protocol

namespace velmora::protocol::json {

// R has to be declared before fields, because the arguments name the members as &R::member. #T
// makes the schema name from the type's name, so renaming a struct changes it too. The closing
// semicolon is part of the macro; uses go without one.
#define VELMORA_A2S_RECORD(T, ...)                          \
  template <>                                               \
  struct RecordSchema<agent_to_server::T> {                 \
    using R = agent_to_server::T;                           \
    static constexpr std::string_view name = #T;            \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  };
// Needs no R, since there is no member to point to.
#define VELMORA_A2S_UNIT(T)                      \
  template <>                                    \
  struct RecordSchema<agent_to_server::T> {      \
    static constexpr std::string_view name = #T; \
    static constexpr std::tuple<> fields{};      \
  };

// A member added to a struct joins its defaulted operator== by itself but enters the schema only
// when it is listed here. The keys are separate literals, so a member can be renamed while its key
// stays.
VELMORA_A2S_RECORD(Register, field<&R::device_id>("device_id"),
                   field<&R::device_secret>("device_secret"),
                   field<&R::access_token>("access_token"),
                   field<&R::enrollment_token>("enrollment_token", Presence::Optional),
                   field<&R::sysinfo>("sysinfo", Presence::Optional))
VELMORA_A2S_RECORD(ConnectReply, field<&R::session_id>("session_id"), field<&R::accept>("accept"),
                   field<&R::reason>("reason", Presence::Optional))
VELMORA_A2S_RECORD(Signal, field<&R::session_id>("session_id"), field<&R::payload>("payload"))
VELMORA_A2S_RECORD(Audit, field<&R::events>("events"))
VELMORA_A2S_RECORD(SetCodePinned, field<&R::pinned>("pinned"))
VELMORA_A2S_UNIT(NewCode)
template <>
struct RecordSchema<agent_to_server::StatusReport> {
  using R = agent_to_server::StatusReport;
  // Spelled out by hand because VELMORA_A2S_RECORD would make the name "StatusReport" from the
  // type.
  static constexpr std::string_view name = "Status";
  static constexpr auto fields =
      std::tuple{field<&R::disks>("disks"),
                 field<&R::hardware>("hardware", Presence::Optional, Emit::UnlessEmpty),
                 field<&R::net>("net", Presence::Optional, Emit::UnlessEmpty)};
};
VELMORA_A2S_RECORD(PrinterCheckResult, field<&R::request_id>("request_id"),
                   field<&R::ports>("ports"),
                   field<&R::error>("error", Presence::Optional, Emit::UnlessEmpty))
VELMORA_A2S_RECORD(PrinterTestResult, field<&R::request_id>("request_id"),
                   field<&R::result>("result"))
VELMORA_A2S_RECORD(ProgramControlResult, field<&R::request_id>("request_id"),
                   field<&R::result>("result"),
                   field<&R::programs>("programs", Presence::Optional, Emit::UnlessEmpty))
VELMORA_A2S_RECORD(WakeResult, field<&R::request_id>("request_id"), field<&R::result>("result"))
VELMORA_A2S_RECORD(LogCollectPart, field<&R::request_id>("request_id"), field<&R::source>("source"),
                   field<&R::file>("file"), field<&R::lines>("lines"))
VELMORA_A2S_RECORD(LogCollectResult, field<&R::request_id>("request_id"),
                   field<&R::result>("result"), field<&R::files>("files"),
                   field<&R::lines>("lines"), field<&R::bytes>("bytes"),
                   field<&R::truncated>("truncated", Presence::Default, Emit::UnlessEmpty))
VELMORA_A2S_RECORD(LookupDevices, field<&R::codes>("codes"))
VELMORA_A2S_RECORD(OrgDeviceAck, field<&R::managed>("managed"))
VELMORA_A2S_UNIT(Ping)
#undef VELMORA_A2S_RECORD
#undef VELMORA_A2S_UNIT

template <>
struct UnionSchema<AgentToServer> {
  static constexpr std::string_view name = "AgentToServer";
  // No record above has a field with this key; a new one should avoid it too, since the key is
  // taken by the variant's tag.
  static constexpr std::string_view tag_key = "type";
};

}  // namespace velmora::protocol::json
