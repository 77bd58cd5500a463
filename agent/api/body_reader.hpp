// Reading a route's JSON body into its record, with the plain-text refusals the pages know.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "protocol/json.hpp"

namespace velmora::api {

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// The largest body a route reads, in bytes.
inline constexpr std::size_t kBodyLimit = 2097152;

inline constexpr std::string_view kUnsupportedMediaText =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyTooLargeText =
    "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kBufferFailedPrefix = "Failed to buffer the request body: ";

// A body that cannot be read: 400 or 422 and the text.
struct BodyRefusal {
  unsigned status = 400;
  std::string text;
};

// Every byte a tab or within 0x20..0x7E.
bool is_header_text(std::string_view value);

// Whether a Content-Type value names JSON: printable ASCII or tabs, a valid media type whose type
// is "application" and whose subtype is "json" or ends in "+json" (any letter case), parameters
// allowed.
bool is_json_media_type(std::string_view value);

namespace detail {
BodyRefusal syntax_refusal(const Error& error);
BodyRefusal mapping_refusal(std::string_view text, const protocol::json::Document& doc,
                            const protocol::json::ReadCtx& ctx);
std::string object_expected(std::string_view record_name);
}  // namespace detail

// Reads `text` as one JSON object into T. Unknown keys are skipped; a defined key given twice,
// a missing required key, a value of the wrong kind or a top-level value that is not an object
// answer 422 naming the path and position; text that is not one JSON value (nested at most 127
// levels, only white space after it) answers 400.
template <protocol::json::Record T>
std::expected<T, BodyRefusal> read_body(std::string_view text) {
  namespace json = protocol::json;
  json::Document doc;
  if (auto parsed = json::parse(text, doc); !parsed)
    return std::unexpected(detail::syntax_refusal(parsed.error()));
  json::Value top(&doc, 0);
  json::ReadCtx ctx;
  T out{};
  if (top.kind() != json::Kind::Object) {
    ctx.fail(json::invalid_type(top, detail::object_expected(json::RecordSchema<T>::name)), top);
    return std::unexpected(detail::mapping_refusal(text, doc, ctx));
  }
  if (!json::Codec<T>::read(top, out, ctx))
    return std::unexpected(detail::mapping_refusal(text, doc, ctx));
  return out;
}

}  // namespace velmora::api
