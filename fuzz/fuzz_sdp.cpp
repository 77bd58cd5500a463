// Reads arbitrary text as an SDP offer; an offer that reads and is answered must give an
// answer without control characters (but its line ends) that reads back with as many m-lines.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtc/sdp.hpp"

using namespace velmora::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto offer = parse_sdp(text);
  if (!offer) return 0;
  AnswerOptions o;
  o.ice_ufrag = "ufrg";
  o.ice_pwd = "passwordpasswordpassword";
  o.fingerprint = {"sha-256", "00:11"};
  o.cname = "fuzz";
  auto answer = create_answer(*offer, o);
  if (!answer) return 0;
  const std::string& sdp = answer->sdp;
  for (std::size_t i = 0; i < sdp.size(); ++i) {
    auto c = static_cast<unsigned char>(sdp[i]);
    bool line_end = (c == '\r' && i + 1 < sdp.size() && sdp[i + 1] == '\n') ||
                    (c == '\n' && i > 0 && sdp[i - 1] == '\r');
    if ((c < 0x20 || c == 0x7f) && !line_end) std::abort();
  }
  auto back = parse_sdp(sdp);
  if (!back || back->media.size() != offer->media.size()) std::abort();
  return 0;
}
