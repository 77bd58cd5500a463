// Personal and secret values removed from text that leaves the machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::telemetry {

// Ten digits standing alone, or grouped "ddd ddd dddd", become "[code]".
std::string redact_codes(std::string_view text);

// Scrubs a diagnostics text, each step on the result of the one before: the home folder (exact
// text) becomes "~"; the folder after a Users or home folder becomes "[user]"; the query of an
// http, https, ws or wss address, the value after "Bearer" and the value of a named secret
// (token=, password:, cookie=…) become "[redacted]"; a run of 32 or more token characters that
// mixes ASCII letters and digits becomes "[redacted:xxxx]" (the first two bytes of its SHA-256);
// then connection codes become "[code]". Bytes that are not UTF-8 never match and stay.
std::string redact_text(std::string_view text, std::optional<std::string_view> home = {});

}  // namespace velmora::telemetry
