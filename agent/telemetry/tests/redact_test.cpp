/*
 * Checks redact_text() with one table of input, home folder and expected output. The function
 * applies several rules to the same text, for folders, address queries, secrets, opaque runs and
 * connection codes, so many rows fix how far a rule reaches and what it must leave alone. Rows
 * without a change matter as much as the others, since they guard ordinary log text against being
 * blanked.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent/telemetry/redact.hpp"

namespace velmora::telemetry {
namespace {

TEST(Redact, TextTable) {
  struct Case {
    std::string in;
    // The home folder, replaced by "~" where it matches exactly. Without a value, or with an empty
    // one, the general rule for user folders still hides the name.
    std::optional<std::string> home;
    std::string out;
  };
  // 40 characters mixing letters and digits, enough to count as an opaque run. The tag in the
  // replacement depends on the run's text, so the same value gets the same tag each time and can
  // be followed through a log without being shown.
  const std::string mixed40 = "abcdefghij0123456789abcdefghij0123456789";
  // Some rows depend on the order of the rules. In "Authorization: Bearer abc.def" the token must
  // go before the name rule takes the word "Bearer", or the token would remain; hence two marks in
  // the result. A folder that misses the exact home text, such as "/Home/owner", falls through to
  // the user folder rule, which ignores case.
  for (const auto& c : std::initializer_list<Case>{
           // Home folders and user folders.
           {"C:\\Users\\owner\\AppData\\x.log", "C:\\Users\\owner", "~\\AppData\\x.log"},
           {"C:\\Users\\owner\\AppData\\x.log", std::nullopt, "C:\\Users\\[user]\\AppData\\x.log"},
           {"/home/owner/.config", std::nullopt, "/home/[user]/.config"},
           {"/home/owner/.config and /home/other/x", "/home/owner", "~/.config and /home/[user]/x"},
           {"/HOME/Bob:1 /users/ann", std::nullopt, "/HOME/[user]:1 /users/[user]"},
           {"/Home/owner/x", "/home/owner", "/Home/[user]/x"},  // the home text is exact
           {"/srv/homes/x", std::nullopt, "/srv/homes/x"},
           // Address queries, lower-case schemes only.
           {"wss://host/ws/agent?x=1#top rest", std::nullopt,
            "wss://host/ws/agent?[redacted]#top rest"},
           {"see https://a/b?x=1&y=2 then", std::nullopt, "see https://a/b?[redacted] then"},
           {"ws://a?b http://c/?d", std::nullopt, "ws://a?[redacted] http://c/?[redacted]"},
           {"HTTPS://a/b?q=1", std::nullopt, "HTTPS://a/b?q=1"},
           {"ftp://a/b?q=1", std::nullopt, "ftp://a/b?q=1"},
           // Bearer values and named secrets.
           {"Authorization: Bearer abc.def", std::nullopt, "Authorization: [redacted] [redacted]"},
           {"bearer  x,y", std::nullopt, "bearer [redacted],y"},
           {"sent BEARER\u2003tok;", std::nullopt, "sent BEARER [redacted];"},  // Unicode \s
           {"한bearer tok", std::nullopt, "한bearer tok"},  // Unicode \b: no boundary after 한
           {"password=hunter2 next", std::nullopt, "password=[redacted] next"},
           {"api_key : 'abc' API-KEY=1&x=2", std::nullopt,
            "api_key : '[redacted]' API-KEY=[redacted]&x=2"},
           {R"({"token":"abc","n":1})", std::nullopt, R"({"token":"[redacted]","n":1})"},
           {"x-csrf-token=v1) device_secret:s,otp=9]", std::nullopt,
            "x-csrf-token=[redacted]) device_secret:[redacted],otp=[redacted]]"},
           {"Cookie: a=b; c=d", std::nullopt, "Cookie: [redacted]; c=d"},
           {"tokens are fine", std::nullopt, "tokens are fine"},
           // Opaque runs: 32 or more token characters mixing letters and digits.
           {mixed40, std::nullopt, "[redacted:5979]"},
           {"id " + mixed40 + " again " + mixed40, std::nullopt,
            "id [redacted:5979] again [redacted:5979]"},
           {"a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1", std::nullopt, "[redacted:ca38]"},
           {"QWxhZGRpbjpvcGVuIHNlc2FtZQ1234567890ab==", std::nullopt, "[redacted:029f]"},
           {"a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a", std::nullopt, "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a"},
           {std::string(40, 'x'), std::nullopt, std::string(40, 'x')},
           {std::string(40, '7'), std::nullopt, std::string(40, '7')},
           {"-_+-_+-_+-_+-_+-_+-_+-_+-_+-_+-_+-_+", std::nullopt,
            "-_+-_+-_+-_+-_+-_+-_+-_+-_+-_+-_+-_+"},
           // Connection codes last; bytes that are not UTF-8 stay and do not stop the rest.
           {"code 123 456 7890 / 1234567890", std::nullopt, "code [code] / [code]"},
           {"\xff token=abc \xc3", std::nullopt, "\xff token=[redacted] \xc3"},
           {"", "/home/owner", ""},
           {"/home/owner", "", "/home/[user]"},
       })
    EXPECT_EQ(redact_text(c.in, c.home), c.out) << c.in;
}

}  // namespace
}  // namespace velmora::telemetry
