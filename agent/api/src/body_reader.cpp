/*
 * Decides whether a Content-Type value names JSON, and words the refusals for bodies that fail to
 * read. The media type test walks the value once from left to right: small scanners share the
 * index `at` by reference and leave it just past what they took, and the type names are compared
 * only after the whole value has parsed. The refusal builders turn a syntax error into a 400 and a
 * mapping error, located through the document and the read context, into a 422.
 */
#include "agent/api/body_reader.hpp"

#include <cctype>

#include "base/ascii.hpp"

namespace velmora::api {
namespace {

bool is_tchar(char c) {
  // The cast keeps a byte above 0x7F from reaching isalnum as a negative value, which would be
  // undefined behaviour.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Reads a token at `at`; empty when there is none.
std::string_view token(std::string_view s, std::size_t& at) {
  std::size_t start = at;
  while (at < s.size() && is_tchar(s[at]))
    ++at;
  return s.substr(start, at - start);
}

void skip_space(std::string_view s, std::size_t& at) {
  while (at < s.size() && (s[at] == ' ' || s[at] == '\t'))
    ++at;
}

// A quoted string at `at` (which holds '"'); false when it does not close.
bool quoted(std::string_view s, std::size_t& at) {
  for (++at; at < s.size(); ++at) {
    if (s[at] == '\\') {
      // The byte after a backslash is stepped over, so an escaped quote does not close the string;
      // a backslash at the very end leaves nothing to escape.
      if (++at == s.size()) return false;
    } else if (s[at] == '"') {
      ++at;
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_header_text(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

bool is_json_media_type(std::string_view value) {
  if (!is_header_text(value)) return false;
  std::size_t at = 0;
  skip_space(value, at);
  std::string_view type = token(value, at);
  if (type.empty() || at == value.size() || value[at] != '/') return false;
  ++at;
  std::string_view subtype = token(value, at);
  if (subtype.empty()) return false;
  // Parameters: *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] ).
  for (;;) {
    skip_space(value, at);
    if (at == value.size()) break;
    if (value[at] != ';') return false;
    ++at;
    skip_space(value, at);
    // An empty parameter is allowed, so "application/json;" and "application/json;;" both pass;
    // the next round deals with the end or the next semicolon.
    if (at == value.size() || value[at] == ';') continue;
    // No space may stand around "=": "; charset=utf-8" passes and "; charset =utf-8" does not.
    if (token(value, at).empty() || at == value.size() || value[at] != '=') return false;
    ++at;
    if (at < value.size() && value[at] == '"') {
      if (!quoted(value, at)) return false;
    } else if (token(value, at).empty()) {
      return false;
    }
  }
  if (ascii_lower(type) != "application") return false;
  const std::string sub = ascii_lower(subtype);
  // The size test demands something before the suffix: "problem+json" passes, while a bare
  // "+json", itself a valid token, is refused.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

namespace detail {

BodyRefusal syntax_refusal(const Error& error) {
  return {400, "Failed to parse the request body as JSON: " + error.full()};
}

BodyRefusal mapping_refusal(std::string_view text, const protocol::json::Document& doc,
                            const protocol::json::ReadCtx& ctx) {
  std::string out = "Failed to deserialize the JSON body into the target type: ";
  std::string path = protocol::json::path_of(doc, ctx.node);
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  // `text` has to be the bytes that `doc` was parsed from, because the offset is turned into a
  // position within it.
  out += protocol::json::at_position(ctx.error, text, ctx.offset);
  return {422, std::move(out)};
}

std::string object_expected(std::string_view record_name) {
  return "struct " + std::string(record_name);
}

}  // namespace detail
}  // namespace velmora::api
