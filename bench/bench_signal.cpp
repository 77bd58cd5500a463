// Reading and writing typical signalling messages.
#include <benchmark/benchmark.h>

#include "protocol/signal.hpp"

namespace {

using velmora::protocol::ServerToAgent;
namespace json = velmora::protocol::json;

// Measures how fast signalling messages are parsed from JSON and written back, using a short
// connection request and a long SDP offer. Both texts are built before timing starts. The read
// benchmarks parse the same text on each pass, while the write benchmarks parse it once and then
// serialize the resulting message repeatedly.
const std::string kConnectRequest =
    R"({"type":"connect_request","session_id":"4f1c2b9e-8a7d-4c3b-9e2f-1a2b3c4d5e6f","source":"203.0.113.45",)"
    R"("ice_servers":[{"urls":["stun:stun.example.net:3478"]},{"urls":["turn:turn.example.net:3478?transport=udp",)"
    R"("turn:turn.example.net:3478?transport=tcp"],"username":"1766350000:device","credential":"q1w2e3r4t5y6u7i8o9p0"}],)"
    R"("user":"kim@example.com","viewer_name":"Kim's laptop"})";

// An SDP offer of about 4 KB, as a browser writes one for video, audio and a data channel.
std::string offer_sdp() {
  std::string s =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0 1 2\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n";
  for (const char* m : {"video", "audio"}) {
    s += std::string("m=") + m +
         " 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125\r\n";
    s += "c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:Zx9k\r\n"
         "a=ice-pwd:Vt3kq8mR2nL5pW7xY1zA4bC6\r\na=ice-options:trickle\r\n"
         "a=fingerprint:sha-256 "
         "7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:"
         "2C:19:08\r\n"
         "a=setup:actpass\r\na=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\n";
    // These lines make up most of the offer's size: 14 payload types (96 to 109) with three lines
    // each give 42 lines per media section, 84 in all.
    for (int pt = 96; pt < 110; ++pt) {
      s += "a=rtpmap:" + std::to_string(pt) + " H264/90000\r\n";
      s += "a=rtcp-fb:" + std::to_string(pt) + " nack pli\r\n";
      s += "a=fmtp:" + std::to_string(pt) +
           " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
    }
  }
  s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
       "a=sctp-port:5000\r\na=max-message-size:262144\r\n";
  return s;
}

std::string signal_message() {
  std::string out =
      R"({"type":"signal","session_id":"4f1c2b9e-8a7d-4c3b-9e2f-1a2b3c4d5e6f","payload":{"kind":"sdp","sdp_type":"offer","sdp":)";
  // The literal above stops right after the colon, so this call has to supply the quotes as well
  // as escape the CR LF pairs, which JSON forbids raw inside a string.
  json::write_string(out, offer_sdp());
  // Closes the payload object, then the message itself.
  out += "}}";
  return out;
}

void read_message(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto msg = ServerToAgent::deserialize(text);
    benchmark::DoNotOptimize(msg);
  }
  state.SetItemsProcessed(state.iterations());
  // The cast keeps the product signed; 1000 passes over a 4000-byte text count as 4000000 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void write_message(benchmark::State& state, const std::string& text) {
  // Parsed outside the loop so that only writing is timed.
  auto msg = ServerToAgent::deserialize(text).value();
  for (auto _ : state) {
    // A fresh string each pass keeps allocation, and growth past the 128 reserved bytes, in the
    // measured time.
    std::string out;
    out.reserve(128);
    json::write(out, msg);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReadConnectRequest(benchmark::State& s) {
  read_message(s, kConnectRequest);
}
void BM_WriteConnectRequest(benchmark::State& s) {
  write_message(s, kConnectRequest);
}
void BM_ReadSignalOffer(benchmark::State& s) {
  // The temporary string lives until read_message returns, so the reference stays valid throughout
  // the loop.
  read_message(s, signal_message());
}
void BM_WriteSignalOffer(benchmark::State& s) {
  write_message(s, signal_message());
}

BENCHMARK(BM_ReadConnectRequest);
BENCHMARK(BM_WriteConnectRequest);
BENCHMARK(BM_ReadSignalOffer);
BENCHMARK(BM_WriteSignalOffer);

}  // namespace

BENCHMARK_MAIN();
