/*
 * Reads SDP text into a SessionDescription and builds the SDP answer to an offer, with helpers for
 * certificate fingerprints and codec parameters. parse_sdp walks the text line by line: an m-line
 * opens a media section, and the attributes after it go to that section, while those before the
 * first m-line go to the session level. The lookup helpers then let a section's own value win over
 * the session's. create_answer takes the parsed offer, accepts at most one H264 video, one opus
 * audio and one SCTP data section, and rejects the rest in place so that the order of the offer is
 * kept. No state outlives a call; results travel in the returned values.
 */
#include "rtc/sdp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include <openssl/evp.h>

namespace velmora::rtc {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative char
  // values, which bytes above 0x7F may be.
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Empty pieces are dropped, so "a;;b" gives "a" and "b" and an empty input gives an empty vector.
// No returned piece is ever empty, which lets callers use front() and back() on one. The pieces
// are views into s and must not outlive its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto pos = s.find(sep);
    if (pos == std::string_view::npos) {
      if (!s.empty()) out.push_back(s);
      return out;
    }
    if (pos > 0) out.push_back(s.substr(0, pos));
    s.remove_prefix(pos + 1);
  }
}

// The whole string must be the number: "5000x" and "" give nullopt, and so does a value that does
// not fit T, such as "70000" for a 16-bit port.
template <class T>
std::optional<T> to_number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The name is matched in any case; null means the algorithm is not supported, which callers must
// check before hashing.
const EVP_MD* digest_of(std::string_view algorithm) {
  std::string a = lower(algorithm);
  if (a == "sha-1") return EVP_sha1();
  if (a == "sha-224") return EVP_sha224();
  if (a == "sha-256") return EVP_sha256();
  if (a == "sha-384") return EVP_sha384();
  if (a == "sha-512") return EVP_sha512();
  return nullptr;
}

MediaKind kind_of(std::string_view k) {
  if (k == "audio") return MediaKind::Audio;
  if (k == "video") return MediaKind::Video;
  if (k == "application") return MediaKind::Application;
  return MediaKind::Other;
}

// The codecs of one m-line while it is parsed, by payload type.
using CodecIndex = std::map<int, std::size_t>;

// Finds or creates the codec of a payload type, so rtpmap, fmtp and rtcp-fb lines may come in any
// order. The index holds positions rather than pointers because m.codecs can reallocate as it
// grows. For the same reason the returned reference holds only until the next call that adds a
// codec.
RtpCodec& codec_entry(MediaDescription& m, CodecIndex& index, int pt) {
  auto [it, added] = index.try_emplace(pt, m.codecs.size());
  if (added) {
    m.codecs.emplace_back();
    m.codecs.back().payload_type = pt;
  }
  return m.codecs[it->second];
}

// RFC 8866 token characters.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = c == 0x21 || (c >= 0x23 && c <= 0x27) || c == 0x2A || c == 0x2B || c == 0x2D ||
              c == 0x2E || (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x5A) ||
              (c >= 0x5E && c <= 0x7E);
    if (!ok) return false;
  }
  return true;
}

// Tab is let through; a carriage return or line feed counts as a control character, so a value
// that passed this test cannot start a new line when it is copied into an answer.
bool has_control(std::string_view s) {
  return std::ranges::any_of(s,
                             [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

}  // namespace

// Normalises to a lower-case algorithm and upper-case value, so "SHA-256 ab:cd" becomes "sha-256"
// and "AB:CD". Neither the algorithm name nor the hex digits are checked here; an unknown
// algorithm is dealt with when a certificate is compared.
std::optional<Fingerprint> Fingerprint::parse(std::string_view attr_value) {
  auto parts = split(trim(attr_value), ' ');
  if (parts.size() < 2) return std::nullopt;
  std::string value(parts[1]);
  for (char& c : value)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return Fingerprint{lower(parts[0]), std::move(value)};
}

// Hashes the DER bytes and writes them as colon-separated upper-case pairs, for instance bytes
// 0x0A 0xFF as "0A:FF". The result is empty for an unknown algorithm or a failed digest.
std::optional<Fingerprint> Fingerprint::of_certificate(std::string_view algorithm,
                                                       std::span<const std::uint8_t> der) {
  const EVP_MD* md = digest_of(algorithm);
  if (!md) return std::nullopt;
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), buf, &len, md, nullptr) != 1) return std::nullopt;
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    if (i) hex += ':';
    hex += fmt::format("{:02X}", buf[i]);
  }
  return Fingerprint{lower(algorithm), std::move(hex)};
}

bool Fingerprint::matches(std::span<const std::uint8_t> der) const {
  auto fp = of_certificate(algorithm, der);
  return fp && iequals(fp->value, value);
}

// Each fingerprint with a known hash must match, so one mismatch decides against the certificate
// even when another matched. With an empty list, or only unknown hashes, nothing was proved and
// the result is false.
bool certificate_matches(std::span<const Fingerprint> fingerprints,
                         std::span<const std::uint8_t> der) {
  bool any = false;
  for (const auto& fp : fingerprints) {
    if (!digest_of(fp.algorithm)) continue;  // a hash we do not know proves nothing either way
    if (!fp.matches(der)) return false;
    any = true;
  }
  return any;
}

// Looks through "key=value" pairs parted by semicolons, ignoring blanks around both and the case
// of the key. Parts without "=" are skipped and the first match wins: in "a=1; B=2" the key "b"
// gives "2".
std::optional<std::string> RtpCodec::fmtp_param(std::string_view key) const {
  for (auto part : split(fmtp, ';')) {
    part = trim(part);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (iequals(trim(part.substr(0, eq)), key)) return std::string(trim(part.substr(eq + 1)));
  }
  return std::nullopt;
}

const RtpCodec* MediaDescription::codec(int payload_type) const {
  for (const auto& c : codecs)
    if (c.payload_type == payload_type) return &c;
  return nullptr;
}

std::optional<int> MediaDescription::extmap_id(std::string_view uri) const {
  for (const auto& e : extmaps)
    if (e.uri == uri) return e.id;
  return std::nullopt;
}

std::optional<std::string> SessionDescription::ice_ufrag_of(const MediaDescription& m) const {
  return m.ice_ufrag ? m.ice_ufrag : ice_ufrag;
}
std::optional<std::string> SessionDescription::ice_pwd_of(const MediaDescription& m) const {
  return m.ice_pwd ? m.ice_pwd : ice_pwd;
}
// A section with fingerprints of its own replaces the session's list; the two are not merged. The
// reference points into this description or m, so both must outlive its use.
const std::vector<Fingerprint>& SessionDescription::fingerprints_of(
    const MediaDescription& m) const {
  return m.fingerprints.empty() ? fingerprints : m.fingerprints;
}

// Duplicates are found by exact comparison, which works on parsed fingerprints because parse has
// already settled their case. Section entries come first, then those of the session level.
std::vector<Fingerprint> SessionDescription::all_fingerprints() const {
  std::vector<Fingerprint> out;
  auto add = [&](const Fingerprint& f) {
    for (const auto& o : out)
      if (o.algorithm == f.algorithm && o.value == f.value) return;
    out.push_back(f);
  };
  for (const auto& m : media)
    for (const auto& f : m.fingerprints)
      add(f);
  for (const auto& f : fingerprints)
    add(f);
  return out;
}

// No limit is turned into the largest 64-bit value so that callers can compare a message size with
// the result directly.
std::uint64_t remote_max_message_size(const MediaDescription& m) {
  // 0 announces no limit (RFC 8841); without the attribute the limit is 64 KiB.
  const std::uint64_t size = m.max_message_size.value_or(65536);
  return size == 0 ? std::numeric_limits<std::uint64_t>::max() : size;
}

// The first SCTP application section decides; nullopt means there is none, as distinct from a
// section that names no limit.
std::optional<std::uint64_t> data_channel_max_message_size(const SessionDescription& d) {
  for (const auto& m : d.media)
    if (m.kind == MediaKind::Application && m.protocol.find("SCTP") != std::string::npos)
      return remote_max_message_size(m);
  return std::nullopt;
}

Result<SessionDescription> parse_sdp(std::string_view text) {
  // The size is checked before splitting, so an oversized text costs no allocation for its lines.
  if (text.size() > kMaxSdpSize)
    return fail("the description of {} bytes is larger than {} bytes", text.size(), kMaxSdpSize);
  SessionDescription sd;
  // Points into sd.media, whose elements move when the vector grows; it is therefore set again
  // right after each push_back. Null means that the session level is still being read.
  MediaDescription* cur = nullptr;
  CodecIndex codecs;  // of `cur`
  std::size_t fingerprints = 0;
  bool saw_version = false;
  std::size_t line_no = 0;
  for (auto raw : split(text, '\n')) {
    ++line_no;
    if (line_no > kMaxSdpLines) return fail("the description has more than {} lines", kMaxSdpLines);
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The line's own trailing carriage return is already gone here, so one that is found now sits
    // inside the line and is refused.
    if (has_control(line)) return fail("line {} carries a control character", line_no);
    if (trim(line).empty()) continue;
    if (line.size() < 2 || line[1] != '=')
      return fail("line {} is not of the form x=value: {:?}", line_no, std::string(line));
    char type = line[0];
    std::string_view value = line.substr(2);
    // The first line that is not blank has to be v=0; nothing else is interpreted before it.
    if (!saw_version) {
      if (type != 'v' || trim(value) != "0") return fail("the description does not begin with v=0");
      saw_version = true;
      continue;
    }
    if (type == 'o' && !cur) {
      sd.origin = std::string(value);
    } else if (type == 'm') {
      auto parts = split(value, ' ');
      if (parts.size() < 3) return fail("line {}: malformed m-line", line_no);
      if (sd.media.size() >= kMaxMediaSections)
        return fail("the description has more than {} media sections", kMaxMediaSections);
      // The first three parts are kind, port and protocol and the rest are formats, so "audio 9
      // UDP/TLS/RTP/SAVPF 111 0" has two. The subtraction cannot wrap because fewer than three
      // parts were refused above.
      if (parts.size() - 3 > kMaxFormats)
        return fail("line {}: more than {} formats", line_no, kMaxFormats);
      // create_answer copies these texts into its own m-lines, so they may hold no characters that
      // would change the structure there. The protocol is checked piece by piece because "/" is
      // not a token character; the separate slash tests are needed because split would silently
      // drop the empty pieces of "/RTP" or "RTP//SAVPF".
      if (!is_token(parts[0]) || !std::ranges::all_of(split(parts[2], '/'), is_token) ||
          parts[2].front() == '/' || parts[2].back() == '/' ||
          parts[2].find("//") != std::string_view::npos ||
          !std::all_of(parts.begin() + 3, parts.end(), is_token))
        return fail("line {}: the m-line's kind, protocol and formats must be tokens", line_no);
      MediaDescription m;
      m.kind_text = std::string(parts[0]);
      m.kind = kind_of(parts[0]);
      // A port count after a slash is ignored: "9/2" gives port 9. Without a slash, find returns
      // npos and substr keeps the whole text.
      auto port_text = parts[1].substr(0, parts[1].find('/'));
      auto port = to_number<std::uint16_t>(port_text);
      if (!port) return fail("line {}: bad port in m-line", line_no);
      m.port = *port;
      m.protocol = std::string(parts[2]);
      for (std::size_t i = 3; i < parts.size(); ++i)
        m.formats.emplace_back(parts[i]);
      sd.media.push_back(std::move(m));
      cur = &sd.media.back();
      // The index holds positions in the previous section's codecs, and payload types may be used
      // again in the next section.
      codecs.clear();
    } else if (type == 'a') {
      auto colon = value.find(':');
      std::string_view name = value.substr(0, colon);
      std::string_view arg =
          colon == std::string_view::npos ? std::string_view{} : trim(value.substr(colon + 1));
      if (name == "group") {
        std::vector<std::string> g;
        for (auto p : split(arg, ' '))
          g.emplace_back(p);
        sd.groups.push_back(std::move(g));
      } else if (name == "ice-ufrag") {
        (cur ? cur->ice_ufrag : sd.ice_ufrag) = std::string(arg);
      } else if (name == "ice-pwd") {
        (cur ? cur->ice_pwd : sd.ice_pwd) = std::string(arg);
      } else if (name == "fingerprint") {
        auto fp = Fingerprint::parse(arg);
        // The count runs over the whole description, not per section, and leaves out values that
        // did not parse.
        if (fp && ++fingerprints > kMaxFingerprints)
          return fail("the description has more than {} fingerprints", kMaxFingerprints);
        if (fp) (cur ? cur->fingerprints : sd.fingerprints).push_back(std::move(*fp));
      } else if (name == "setup") {
        (cur ? cur->setup : sd.setup) = std::string(arg);
      } else if (!cur) {
        // This branch also guards the ones below it, which use cur without a null test.
        continue;  // other session-level attributes are not used
      } else if (name == "mid") {
        // The mid is written back into the answer's mid and BUNDLE lines, where a space would
        // split it into two names.
        if (!is_token(arg)) return fail("line {}: the mid must be a token", line_no);
        cur->mid = std::string(arg);
      } else if (name == "sendrecv" || name == "sendonly" || name == "recvonly" ||
                 name == "inactive") {
        cur->direction = std::string(name);
      } else if (name == "rtcp-mux") {
        cur->rtcp_mux = true;
      } else if (name == "rtpmap") {
        // For "111 opus/48000/2" the payload type is 111, the name opus, the clock rate 48000 and
        // the channel count 2. An unreadable rate or count becomes 0, which the codec searches
        // below do not accept, instead of failing the whole description.
        auto sp = arg.find(' ');
        auto pt = to_number<int>(arg.substr(0, sp));
        if (!pt || sp == std::string_view::npos) return fail("line {}: malformed rtpmap", line_no);
        auto enc = split(trim(arg.substr(sp + 1)), '/');
        if (enc.empty()) return fail("line {}: malformed rtpmap", line_no);
        if (*pt < 0 || *pt > 127) return fail("line {}: bad payload type", line_no);
        auto& c = codec_entry(*cur, codecs, *pt);
        c.name = std::string(enc[0]);
        if (enc.size() > 1) c.clock_rate = to_number<std::uint32_t>(enc[1]).value_or(0);
        if (enc.size() > 2) c.channels = to_number<int>(enc[2]).value_or(0);
      } else if (name == "fmtp") {
        auto sp = arg.find(' ');
        auto pt = to_number<int>(arg.substr(0, sp));
        if (!pt || *pt < 0 || *pt > 127) continue;  // fmtp of a non-numeric format
        // A second fmtp line for the same payload type replaces the first.
        codec_entry(*cur, codecs, *pt).fmtp =
            sp == std::string_view::npos ? std::string() : std::string(trim(arg.substr(sp + 1)));
      } else if (name == "rtcp-fb") {
        auto sp = arg.find(' ');
        if (sp == std::string_view::npos) continue;
        auto pt = to_number<int>(arg.substr(0, sp));
        // Everything after the payload type is one value, so "96 nack pli" stores "nack pli",
        // distinct from plain "nack".
        std::string fb(trim(arg.substr(sp + 1)));
        // The limit holds for each payload type. It is tested here so that a wildcard line counts
        // against it in the same way as a direct one.
        auto add = [&](int n) -> Status {
          auto& list = codec_entry(*cur, codecs, n).feedback;
          if (list.size() >= kMaxFeedback)
            return fail("line {}: more than {} rtcp-fb values for payload type {}", line_no,
                        kMaxFeedback, n);
          list.push_back(fb);
          return {};
        };
        if (pt) {
          if (*pt >= 0 && *pt <= 127)
            if (auto st = add(*pt); !st) return std::unexpected(st.error());
        } else if (arg.substr(0, sp) == "*") {
          // A "*" value goes to each numeric format of the m-line; the set keeps a format that is
          // listed twice from receiving it twice. Formats that are not numbers from 0 to 127 are
          // passed over.
          std::set<int> seen;
          for (auto& f : cur->formats)
            if (auto n = to_number<int>(f); n && *n >= 0 && *n <= 127 && seen.insert(*n).second)
              if (auto st = add(*n); !st) return std::unexpected(st.error());
        }
      } else if (name == "extmap") {
        auto parts = split(arg, ' ');
        if (parts.size() < 2) return fail("line {}: malformed extmap", line_no);
        // A direction after the id is cut off, so "3/sendonly uri" gives id 3, and anything after
        // the URI is ignored.
        auto id = to_number<int>(parts[0].substr(0, parts[0].find('/')));
        if (!id || *id < 1 || *id > 255) return fail("line {}: bad extmap id", line_no);
        cur->extmaps.push_back(Extmap{*id, std::string(parts[1])});
      } else if (name == "sctp-port") {
        auto p = to_number<std::uint16_t>(arg);
        if (!p) return fail("line {}: bad sctp-port", line_no);
        cur->sctp_port = *p;
      } else if (name == "sctpmap") {
        // The older form "5000 webrtc-datachannel 1024" carries the port first. The flag set with
        // it makes create_answer reply in the same form.
        auto p = to_number<std::uint16_t>(arg.substr(0, arg.find(' ')));
        if (!p) return fail("line {}: bad sctpmap", line_no);
        cur->sctp_port = *p;
        cur->legacy_sctpmap = true;
      } else if (name == "max-message-size") {
        auto v = to_number<std::uint64_t>(arg);
        if (!v) return fail("line {}: bad max-message-size", line_no);
        cur->max_message_size = *v;
      } else if (name == "candidate") {
        cur->candidates.emplace_back(arg);
      }
    }
  }
  // Reached without a version only when the text was empty or held nothing but blank lines.
  if (!saw_version) return fail("empty session description");
  if (sd.media.empty()) return fail("the description has no media section");
  // Offers from browsers carry the rtpmap of every format; make sure each codec is named.
  for (auto& m : sd.media)
    std::erase_if(m.codecs, [](const RtpCodec& c) { return c.name.empty(); });
  return sd;
}

// An accepted section that the peer does not want to receive is not returned, so null can also
// mean that video was negotiated as inactive.
const NegotiatedMedia* Answer::video() const {
  for (const auto& m : media)
    if (m.kind == MediaKind::Video && m.sending) return &m;
  return nullptr;
}
const NegotiatedMedia* Answer::audio() const {
  for (const auto& m : media)
    if (m.kind == MediaKind::Audio && m.sending) return &m;
  return nullptr;
}
// Tests accepted rather than sending, because create_answer sets sending only for audio and video.
const NegotiatedMedia* Answer::data() const {
  for (const auto& m : media)
    if (m.kind == MediaKind::Application && m.accepted) return &m;
  return nullptr;
}

namespace {

constexpr std::string_view kH264Fmtp =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
constexpr std::string_view kOpusFmtp = "minptime=10;useinbandfec=1";

// Takes the first codec with the exact profile and packetization mode that the answer announces in
// kH264Fmtp. A missing packetization-mode counts as 0 and does not match, nor does a missing
// profile-level-id. Case is ignored, so "42E01F" is accepted.
const RtpCodec* find_h264(const MediaDescription& m) {
  for (const auto& c : m.codecs) {
    if (!iequals(c.name, "H264") || c.clock_rate != 90000) continue;
    if (c.fmtp_param("packetization-mode").value_or("0") != "1") continue;
    auto plid = c.fmtp_param("profile-level-id");
    if (plid && iequals(*plid, "42e01f")) return &c;
  }
  return nullptr;
}

const RtpCodec* find_opus(const MediaDescription& m) {
  for (const auto& c : m.codecs)
    if (iequals(c.name, "opus") && c.clock_rate == 48000 && c.channels == 2) return &c;
  return nullptr;
}

bool has_feedback(const RtpCodec& c, std::string_view fb) {
  return std::find(c.feedback.begin(), c.feedback.end(), fb) != c.feedback.end();
}

}  // namespace

// Each offered section adds exactly one m-line and one entry to ans.media, accepted or rejected,
// so that both stay aligned with the offer's order. An unusable section is merely rejected, but
// missing ICE credentials, a missing fingerprint or a conflicting DTLS role in a section with a
// nonzero port fails the whole answer.
Result<Answer> create_answer(const SessionDescription& offer, const AnswerOptions& o) {
  Answer ans;
  bool video_taken = false, audio_taken = false, data_taken = false;
  std::string body;
  std::vector<std::string> bundle;
  std::optional<std::string> ufrag, pwd;

  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    NegotiatedMedia n;
    n.index = i;
    n.kind = m.kind;
    // Without a mid the section's index serves as its name, so the third section becomes "2".
    n.mid = m.mid.value_or(std::to_string(i));
    std::string lines;
    // Port 0 marks the section as rejected, and the offered formats are repeated. It stores n as
    // it stands, so it must run before any accepting field is set. The mid is repeated only if the
    // offer had one, and the section stays out of the BUNDLE group.
    auto reject = [&] {
      std::string fmts;
      for (const auto& f : m.formats)
        fmts += " " + f;
      body += fmt::format("m={} 0 {}{}\r\nc=IN IP4 0.0.0.0\r\n", m.kind_text, m.protocol, fmts);
      if (m.mid) body += fmt::format("a=mid:{}\r\n", *m.mid);
      body += "a=inactive\r\n";
      ans.media.push_back(n);
    };
    // Tested before the credentials, so a section that the offer has disabled need not carry any.
    if (m.port == 0) {
      reject();
      continue;
    }
    auto mu = offer.ice_ufrag_of(m);
    auto mp = offer.ice_pwd_of(m);
    if (!mu || !mp) return fail("m-line {} has no ICE credentials", i);
    // The answer returns one pair of remote credentials, taken from the first section with a
    // nonzero port. Both are set together, so having ufrag implies having pwd.
    if (!ufrag) {
      ufrag = mu;
      pwd = mp;
    }
    if (offer.fingerprints_of(m).empty()) return fail("m-line {} has no fingerprint", i);
    auto setup = m.setup ? m.setup : offer.setup;
    // The answer always declares setup:active, so the peer must be able to take the passive side;
    // "actpass", "passive" and no setup attribute all pass.
    if (setup && *setup == "active") return fail("m-line {} asks for the DTLS client role", i);

    auto transport = [&] {
      std::string t;
      t += fmt::format("a=mid:{}\r\n", n.mid);
      t += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\n", o.ice_ufrag, o.ice_pwd);
      t += "a=ice-options:trickle\r\n";
      t += fmt::format("a=fingerprint:{}\r\n", o.fingerprint.to_string());
      t += "a=setup:active\r\n";
      for (const auto& c : o.candidates)
        t += fmt::format("a=candidate:{}\r\n", c);
      if (o.end_of_candidates) t += "a=end-of-candidates\r\n";
      return t;
    };

    if (m.kind == MediaKind::Video || m.kind == MediaKind::Audio) {
      bool video = m.kind == MediaKind::Video;
      // The taken flags let only the first usable section of each kind through; a second video
      // section gets a null codec and is rejected, even if its H264 entry would match.
      const RtpCodec* c =
          video ? (video_taken ? nullptr : find_h264(m)) : (audio_taken ? nullptr : find_opus(m));
      // A substring test, so that "UDP/TLS/RTP/SAVPF" passes as well as the bare profile.
      if (!c || m.protocol.find("RTP/SAVPF") == std::string::npos) {
        reject();
        continue;
      }
      (video ? video_taken : audio_taken) = true;
      n.accepted = true;
      n.payload_type = c->payload_type;
      n.ssrc = video ? o.video_ssrc : o.audio_ssrc;
      // The direction is stated from the peer's side. For "sendrecv" or "recvonly" we answer
      // sendonly; for "sendonly" the section is still accepted and bundled, but as inactive and
      // without an ssrc.
      bool peer_receives = m.direction == "sendrecv" || m.direction == "recvonly";
      n.sending = peer_receives;
      std::string dir = peer_receives ? "sendonly" : "inactive";
      lines += fmt::format("m={} 9 {} {}\r\nc=IN IP4 0.0.0.0\r\n", m.kind_text, m.protocol,
                           c->payload_type);
      lines += "a=rtcp:9 IN IP4 0.0.0.0\r\n";
      lines += transport();
      std::vector<std::string_view> uris = {kExtMid, kExtTransportCc};
      if (video) uris = {kExtMid, kExtRid, kExtRepairedRid, kExtTransportCc};
      // Only extensions that the offer lists are answered, each under the offer's own id, since
      // both sides must use the same number for a URI. The ids are also kept in n for whoever
      // builds the packets.
      for (const auto& e : m.extmaps) {
        if (std::find(uris.begin(), uris.end(), e.uri) == uris.end()) continue;
        lines += fmt::format("a=extmap:{} {}\r\n", e.id, e.uri);
        if (e.uri == kExtMid) n.ext_mid = e.id;
        if (e.uri == kExtTransportCc) n.ext_transport_cc = e.id;
        if (e.uri == kExtRid) n.ext_rid = e.id;
        if (e.uri == kExtRepairedRid) n.ext_repaired_rid = e.id;
      }
      lines += fmt::format("a={}\r\n", dir);
      if (peer_receives) {
        lines += video ? fmt::format("a=msid:velmora screen\r\n")
                       : fmt::format("a=msid:velmora-audio audio\r\n");
      }
      lines += "a=rtcp-mux\r\n";
      if (video) {
        lines += fmt::format("a=rtpmap:{} H264/90000\r\n", c->payload_type);
        n.nack = has_feedback(*c, "nack");
        n.pli = has_feedback(*c, "nack pli");
        // Needs both the feedback value and the header extension: an offer with only one of them
        // gets no transport-cc line.
        n.transport_cc = has_feedback(*c, "transport-cc") && n.ext_transport_cc.has_value();
        if (n.nack) lines += fmt::format("a=rtcp-fb:{} nack\r\n", c->payload_type);
        if (n.pli) lines += fmt::format("a=rtcp-fb:{} nack pli\r\n", c->payload_type);
        if (n.transport_cc) lines += fmt::format("a=rtcp-fb:{} transport-cc\r\n", c->payload_type);
        lines += fmt::format("a=fmtp:{} {}\r\n", c->payload_type, kH264Fmtp);
      } else {
        lines += fmt::format("a=rtpmap:{} opus/48000/2\r\n", c->payload_type);
        lines += fmt::format("a=fmtp:{} {}\r\n", c->payload_type, kOpusFmtp);
      }
      if (peer_receives) {
        lines += fmt::format("a=ssrc:{} cname:{}\r\n", n.ssrc, o.cname);
        lines += video ? fmt::format("a=ssrc:{} msid:velmora screen\r\n", n.ssrc)
                       : fmt::format("a=ssrc:{} msid:velmora-audio audio\r\n", n.ssrc);
      }
    } else if (m.kind == MediaKind::Application && !data_taken &&
               m.protocol.find("SCTP") != std::string::npos) {
      data_taken = true;
      n.accepted = true;
      // A section that names no SCTP port is taken to use 5000.
      n.remote_sctp_port = m.sctp_port.value_or(5000);
      n.remote_max_message_size = remote_max_message_size(m);
      // In the older form the m-line's format is the SCTP port itself, tied to the sctpmap line by
      // that number; in the newer one the format is a fixed word and the port has its own
      // attribute.
      if (m.legacy_sctpmap) {
        lines +=
            fmt::format("m=application 9 {} {}\r\nc=IN IP4 0.0.0.0\r\n", m.protocol, o.sctp_port);
        lines += transport();
        lines += fmt::format("a=sctpmap:{} webrtc-datachannel 65535\r\n", o.sctp_port);
      } else {
        lines += fmt::format("m=application 9 {} webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n",
                             m.protocol);
        lines += transport();
        lines += fmt::format("a=sctp-port:{}\r\n", o.sctp_port);
      }
      lines += fmt::format("a=max-message-size:{}\r\n", o.max_message_size);
    } else {
      reject();
      continue;
    }
    body += lines;
    bundle.push_back(n.mid);
    ans.media.push_back(std::move(n));
  }
  // Passing this test also proves that ufrag and pwd are set, because a section joins the bundle
  // only after its credentials were read. The dereferences below depend on that.
  if (bundle.empty()) return fail("no media section of the offer can be accepted");

  std::string sdp = "v=0\r\n";
  sdp += fmt::format("o=- {} {} IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", o.session_id,
                     o.session_version);
  // The group line stands before the media sections but needs the mids of all accepted ones, which
  // is why the sections were gathered in body first.
  std::string group = "a=group:BUNDLE";
  for (const auto& b : bundle)
    group += " " + b;
  sdp += group + "\r\n";
  sdp += "a=msid-semantic: WMS velmora velmora-audio\r\n";
  sdp += body;
  ans.sdp = std::move(sdp);
  ans.remote_ice_ufrag = *ufrag;
  ans.remote_ice_pwd = *pwd;
  ans.remote_fingerprints = offer.all_fingerprints();
  return ans;
}

}  // namespace velmora::rtc
