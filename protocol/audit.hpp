// The audit event record and the text of the audit queue file: one event per line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "protocol/json.hpp"

namespace velmora::protocol {

struct AuditEvent {
  std::string nonce{};      // 32 lower-case hex digits
  std::string kind{};       // "conn_new", "alarm", "auth_ok", ...
  std::uint64_t at = 0;     // seconds since 1970-01-01 00:00:00 UTC
  nlohmann::json detail{};  // written with its keys in ascending byte order
  bool operator==(const AuditEvent&) const = default;
};

// Reads one whole text (one queue line, white space around it allowed) as an event.
Result<AuditEvent> read_audit_event(std::string_view text);
// Appends the event's compact JSON text.
void write_audit_event(std::string& out, const AuditEvent& event);
// Appends the event's queue line: its JSON text and a line feed.
void write_audit_line(std::string& out, const AuditEvent& event);

// The events read back from a queue file's text, in file order, and the error of each line that
// could not be read (in file order too); blank lines are neither.
struct AuditQueueText {
  std::vector<AuditEvent> events;
  std::vector<Error> skipped;
};
AuditQueueText read_audit_queue(std::string_view text);
// The whole text of a queue file holding `events`.
std::string write_audit_queue(const std::vector<AuditEvent>& events);

}  // namespace velmora::protocol

namespace velmora::protocol::json {

template <>
struct RecordSchema<AuditEvent> {
  static constexpr std::string_view name = "AuditEvent";
  static constexpr auto fields = std::tuple{
      field<&AuditEvent::nonce>("nonce"),
      field<&AuditEvent::kind>("kind"),
      field<&AuditEvent::at>("at"),
      field<&AuditEvent::detail>("detail"),
  };
};

}  // namespace velmora::protocol::json
