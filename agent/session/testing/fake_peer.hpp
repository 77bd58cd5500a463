// An in-process peer connection for the session tests: the session's side is the `Peer` and
// `PeerChannel` interfaces, the test's side opens channels, speaks as the viewer, changes the
// connection state and reads what the session sent, without a viewer process.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/session/peer.hpp"
#include "platform/testing/event_log.hpp"
#include "rtc/sdp.hpp"

namespace velmora::session::testing {

// The viewer's certificate as the fake's DTLS verified it: only its digest counts.
inline std::vector<std::uint8_t> fake_viewer_certificate() {
  constexpr std::string_view der = "the fake viewer's certificate";
  return {der.begin(), der.end()};
}
// Its fingerprint in the fake offer, and the agent's in the
// fake answer.
inline const std::string& fake_offer_fingerprint() {
  static const std::string fp =
      rtc::Fingerprint::of_certificate("sha-256", fake_viewer_certificate())->value;
  return fp;
}
inline constexpr std::string_view kFakeAnswerFingerprint =
    "BB:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:"
    "FF";

// A data-channel-only description with the given fingerprint.
inline std::string fake_description(std::string_view fingerprint, std::string_view setup) {
  std::string s =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=mid:0\r\na=ice-ufrag:fake\r\na=ice-pwd:fakefakefakefakefakefake\r\n";
  s += "a=fingerprint:sha-256 " + std::string(fingerprint) + "\r\n";
  s += "a=setup:" + std::string(setup) + "\r\na=sctp-port:5000\r\na=max-message-size:65536\r\n";
  return s;
}
inline std::string fake_offer() {
  return fake_description(fake_offer_fingerprint(), "actpass");
}

class FakeChannel final : public PeerChannel {
 public:
  explicit FakeChannel(std::string label) : label_(std::move(label)) {}

  // --- The session's side.
  const std::string& label() const override { return label_; }
  rtc::DataChannelState ready_state() const override {
    std::lock_guard g(mu_);
    return state_;
  }
  Status send_text(std::string_view text) override {
    if (!take(text.size())) return fail("the channel is not open");
    sent_.push(std::string(text));
    return {};
  }
  Status send_binary(std::span<const std::uint8_t> data) override {
    if (!take(data.size())) return fail("the channel is not open");
    binary_.push(std::vector<std::uint8_t>(data.begin(), data.end()));
    return {};
  }
  std::size_t buffered_amount() const override {
    std::lock_guard g(mu_);
    return buffered_;
  }
  void set_event_handler(std::function<void(rtc::DataChannelEvent)> handler) override {
    std::lock_guard d(deliver_mu_);
    {
      std::lock_guard g(mu_);
      handler_ = std::move(handler);
    }
    deliver_held();
  }

  void pause_reading() override {
    std::lock_guard g(mu_);
    paused_ = true;
  }
  void resume_reading() override {
    std::lock_guard d(deliver_mu_);
    {
      std::lock_guard g(mu_);
      paused_ = false;
    }
    deliver_held();
  }

  // --- The viewer's side.
  bool paused() const {
    std::lock_guard g(mu_);
    return paused_;
  }
  // A channel the session closed at once stays closed.
  void open() {
    {
      std::lock_guard g(mu_);
      if (state_ == rtc::DataChannelState::Closed) return;
      state_ = rtc::DataChannelState::Open;
    }
    emit(rtc::DataChannelEvent{rtc::DataChannelEvent::Kind::Open, false, {}});
  }
  void receive(std::string_view text) {
    emit(rtc::DataChannelEvent{rtc::DataChannelEvent::Kind::Message, false,
                               std::vector<std::uint8_t>(text.begin(), text.end())});
  }
  void receive_binary(std::vector<std::uint8_t> data) {
    emit(rtc::DataChannelEvent{rtc::DataChannelEvent::Kind::Message, true, std::move(data)});
  }
  // The viewer holds back reading: what the session sends from now on stays buffered.
  void hold_reading() {
    std::lock_guard g(mu_);
    held_ = true;
  }
  // The viewer reads everything buffered and goes on reading.
  void read_all() {
    std::lock_guard g(mu_);
    held_ = false;
    buffered_ = 0;
  }
  // Either side's close: a Close event follows, and what the viewer sends later goes nowhere.
  void close() override {
    {
      std::lock_guard g(mu_);
      if (state_ == rtc::DataChannelState::Closed) return;
      state_ = rtc::DataChannelState::Closed;
      std::erase_if(pending_, [](const rtc::DataChannelEvent& e) {
        return e.kind == rtc::DataChannelEvent::Kind::Message;
      });
    }
    emit(rtc::DataChannelEvent{rtc::DataChannelEvent::Kind::Close, false, {}});
  }
  bool closed() const {
    std::lock_guard g(mu_);
    return state_ == rtc::DataChannelState::Closed;
  }
  void set_buffered(std::size_t n) {
    std::lock_guard g(mu_);
    buffered_ = n;
  }
  // What the session sent so far.
  std::vector<std::string> sent() const { return sent_.snapshot(); }
  // The binary messages the session sent so far.
  std::vector<std::vector<std::uint8_t>> sent_binary() const { return binary_.snapshot(); }
  // Waits (bounded) until a sent text matches; its index from `from` on.
  std::optional<std::size_t> wait_sent(const std::function<bool(const std::string&)>& match,
                                       std::size_t from = 0,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_in(sent_, match, from, limit);
  }
  // The same for the binary messages.
  std::optional<std::size_t> wait_binary(
      const std::function<bool(const std::vector<std::uint8_t>&)>& match, std::size_t from = 0,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_in(binary_, match, from, limit);
  }
  // Messages held back while the session does not read, as the viewer's send window would.
  std::size_t held() const {
    std::lock_guard g(mu_);
    return pending_.size();
  }

 private:
  // An open channel counts what is sent while the viewer holds back reading.
  bool take(std::size_t n) {
    std::lock_guard g(mu_);
    if (state_ != rtc::DataChannelState::Open) return false;
    if (held_) buffered_ += n;
    return true;
  }
  template <class T>
  static std::optional<std::size_t> wait_in(velmora::testing::EventLog<T>& log,
                                            const std::function<bool(const T&)>& match,
                                            std::size_t from, std::chrono::milliseconds limit) {
    // Each message is shown to `match` once, however often the wait wakes.
    std::optional<std::size_t> at;
    std::size_t next = from;
    log.wait_for(limit, [&](const std::vector<T>& sent) {
      for (; next < sent.size(); ++next)
        if (match(sent[next])) return at = next, true;
      return false;
    });
    return at;
  }
  // One delivery at a time, in order; the handler may pause reading meanwhile.
  void emit(rtc::DataChannelEvent e) {
    std::lock_guard d(deliver_mu_);
    {
      std::lock_guard g(mu_);
      if (state_ == rtc::DataChannelState::Closed && e.kind == rtc::DataChannelEvent::Kind::Message)
        return;
      pending_.push_back(std::move(e));
    }
    deliver_held();
  }
  // With deliver_mu_ held: what waits, while there is a handler and reading is not paused (an
  // Open or Close event goes through a pause).
  void deliver_held() {
    for (;;) {
      std::function<void(rtc::DataChannelEvent)> handler;
      rtc::DataChannelEvent e;
      {
        std::lock_guard g(mu_);
        if (!handler_ || pending_.empty()) return;
        if (paused_ && pending_.front().kind == rtc::DataChannelEvent::Kind::Message) return;
        handler = handler_;
        e = std::move(pending_.front());
        pending_.pop_front();
      }
      handler(std::move(e));
    }
  }

  const std::string label_;
  std::mutex deliver_mu_;
  mutable std::mutex mu_;
  rtc::DataChannelState state_ = rtc::DataChannelState::Connecting;
  std::size_t buffered_ = 0;
  bool paused_ = false;
  bool held_ = false;
  std::function<void(rtc::DataChannelEvent)> handler_;
  std::deque<rtc::DataChannelEvent> pending_;
  velmora::testing::EventLog<std::string> sent_;
  velmora::testing::EventLog<std::vector<std::uint8_t>> binary_;
};

class FakePeer final : public session::Peer {
 public:
  FakePeer(PeerConfig config, PeerHandler handler)
      : config_(std::move(config)), handler_(std::move(handler)) {}

  // --- The session's side.
  Status set_remote_description(const Offer& offer) override {
    std::lock_guard g(mu_);
    remote_ = offer.text;
    return {};
  }
  Result<std::string> create_answer() override {
    return fake_description(kFakeAnswerFingerprint, "passive");
  }
  Status set_local_description(std::string_view answer) override {
    std::lock_guard g(mu_);
    local_ = std::string(answer);
    return {};
  }
  std::optional<std::vector<std::uint8_t>> remote_certificate() const override {
    std::lock_guard g(mu_);
    return certificate_;
  }
  Status add_ice_candidate(const rtc::CandidateInit&) override { return {}; }
  Status write_video(const rtc::RtpPacket& packet) override {
    std::lock_guard g(mu_);
    video_.push_back(packet.timestamp);
    return {};
  }
  Status write_audio(std::span<const std::uint8_t>, std::chrono::microseconds) override {
    std::lock_guard g(mu_);
    ++audio_;
    return {};
  }
  void close() override {
    std::lock_guard g(mu_);
    closed_ = true;
  }

  // --- The viewer's side.
  // A channel the viewer opens (its Open event follows with open()).
  std::shared_ptr<FakeChannel> add_channel(std::string label) {
    auto c = std::make_shared<FakeChannel>(std::move(label));
    handler_.on_data_channel(c);
    return c;
  }
  void set_state(rtc::PeerConnectionState s) { handler_.on_state(s); }
  // The certificate DTLS "verified"; none: the handshake has not happened.
  void set_certificate(std::optional<std::vector<std::uint8_t>> der) {
    std::lock_guard g(mu_);
    certificate_ = std::move(der);
  }
  void request_keyframe() { handler_.on_keyframe_request(); }
  bool closed() const {
    std::lock_guard g(mu_);
    return closed_;
  }
  // The offer and the answer the session set.
  std::optional<std::string> offer() const {
    std::lock_guard g(mu_);
    return remote_;
  }
  std::optional<std::string> answer() const {
    std::lock_guard g(mu_);
    return local_;
  }
  // The RTP timestamps of the video packets written.
  std::vector<std::uint32_t> video_timestamps() const {
    std::lock_guard g(mu_);
    return video_;
  }
  const PeerConfig& config() const { return config_; }

 private:
  const PeerConfig config_;
  const PeerHandler handler_;
  mutable std::mutex mu_;
  std::optional<std::string> remote_;
  std::optional<std::string> local_;
  std::vector<std::uint32_t> video_;
  std::size_t audio_ = 0;
  bool closed_ = false;
  std::optional<std::vector<std::uint8_t>> certificate_ = fake_viewer_certificate();
};

// The factory of fake peers, and the peers it made in order.
class FakePeers {
 public:
  PeerFactory factory() {
    return
        [this](PeerConfig config, PeerHandler handler) -> Result<std::shared_ptr<session::Peer>> {
          auto p = std::make_shared<FakePeer>(std::move(config), std::move(handler));
          std::lock_guard g(mu_);
          made_.push_back(p);
          cv_.notify_all();
          return p;
        };
  }
  // The n-th peer made (0-based), waiting for it (bounded).
  std::shared_ptr<FakePeer> wait(std::size_t n,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock g(mu_);
    cv_.wait_for(g, limit, [&] { return made_.size() > n; });
    return made_.size() > n ? made_[n] : nullptr;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakePeer>> made_;
};

}  // namespace velmora::session::testing
