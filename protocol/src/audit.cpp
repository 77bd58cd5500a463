#include "protocol/audit.hpp"

namespace velmora::protocol {

Result<AuditEvent> read_audit_event(std::string_view text) {
  return json::read<AuditEvent>(text);
}

void write_audit_event(std::string& out, const AuditEvent& event) {
  json::write(out, event);
}

void write_audit_line(std::string& out, const AuditEvent& event) {
  json::write(out, event);
  out += '\n';
}

namespace {

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

AuditQueueText read_audit_queue(std::string_view text) {
  AuditQueueText queue;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (is_blank(line)) continue;
    auto event = read_audit_event(line);
    if (event)
      queue.events.push_back(std::move(*event));
    else
      queue.skipped.push_back(std::move(event.error()));
  }
  return queue;
}

std::string write_audit_queue(const std::vector<AuditEvent>& events) {
  std::string out;
  for (const AuditEvent& e : events)
    write_audit_line(out, e);
  return out;
}

}  // namespace velmora::protocol
