/*
 * Adapts the rtc library to the Peer and PeerChannel interfaces, so the session can run on another
 * implementation of them. Connecting builds the peer connection with its handlers, adds a video
 * and an audio track, and hands all three to one Peer object. After that, calls pass straight
 * through and errors come back unchanged.
 */
#include <utility>

#include "agent/session/peer.hpp"

namespace velmora::session {

namespace {

// Shares ownership of the library's channel, so the channel lives at least as long as a wrapper
// that the session holds.
class RtcChannel final : public PeerChannel {
 public:
  explicit RtcChannel(std::shared_ptr<rtc::DataChannel> c) : c_(std::move(c)) {}
  const std::string& label() const override { return c_->label(); }
  rtc::DataChannelState ready_state() const override { return c_->ready_state(); }
  Status send_text(std::string_view text) override { return c_->send_text(text); }
  Status send_binary(std::span<const std::uint8_t> data) override { return c_->send_binary(data); }
  std::size_t buffered_amount() const override { return c_->buffered_amount(); }
  void set_event_handler(std::function<void(rtc::DataChannelEvent)> handler) override {
    c_->set_event_handler(std::move(handler));
  }
  void pause_reading() override { c_->pause_reading(); }
  void resume_reading() override { c_->resume_reading(); }
  void close() override { c_->close(); }

 private:
  std::shared_ptr<rtc::DataChannel> c_;
};

// The tracks are used without a null check; connect_rtc_peer builds this only after both were
// added.
class RtcPeer final : public Peer {
 public:
  RtcPeer(std::shared_ptr<rtc::PeerConnection> pc, std::shared_ptr<rtc::VideoTrack> video,
          std::shared_ptr<rtc::AudioTrack> audio)
      : pc_(std::move(pc)), video_(std::move(video)), audio_(std::move(audio)) {}

  // The library gets the parsed description together with the text it came from, so the two must
  // belong to the same offer.
  Status set_remote_description(const Offer& offer) override {
    return pc_->set_remote_description(offer.description, offer.text);
  }
  Result<std::string> create_answer() override { return pc_->create_answer(); }
  Status set_local_description(std::string_view answer) override {
    return pc_->set_local_description(answer);
  }
  std::optional<std::vector<std::uint8_t>> remote_certificate() const override {
    return pc_->remote_certificate();
  }
  Status add_ice_candidate(const rtc::CandidateInit& candidate) override {
    return pc_->add_ice_candidate(candidate);
  }
  Status write_video(const rtc::RtpPacket& packet) override { return video_->write_rtp(packet); }
  Status write_audio(std::span<const std::uint8_t> opus,
                     std::chrono::microseconds duration) override {
    return audio_->write_sample(opus, duration);
  }
  void close() override { pc_->close(); }

 private:
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::VideoTrack> video_;
  std::shared_ptr<rtc::AudioTrack> audio_;
};

}  // namespace

Result<std::shared_ptr<Peer>> connect_rtc_peer(PeerConfig config, PeerHandler handler) {
  rtc::PeerConnectionConfig c;
  // Only these two members are moved out; the SSRCs in config are still read below.
  c.ice_servers = std::move(config.ice_servers);
  c.host_addresses = std::move(config.host_addresses);
  rtc::PeerConnectionHandler h;
  // Each incoming channel is wrapped before the session's handler sees it, which keeps the
  // library's type out of the session.
  h.on_data_channel =
      [f = std::move(handler.on_data_channel)](std::shared_ptr<rtc::DataChannel> channel) {
        f(std::make_shared<RtcChannel>(std::move(channel)));
      };
  h.on_ice_candidate = std::move(handler.on_ice_candidate);
  h.on_state = std::move(handler.on_state);
  h.on_keyframe_request = std::move(handler.on_keyframe_request);
  h.on_audio_loss = std::move(handler.on_audio_loss);
  auto pc = rtc::PeerConnection::create(std::move(c), std::move(h));
  if (!pc) return std::unexpected(std::move(pc.error()).context("build peer connection"));
  auto video = (*pc)->add_video_track(config.video_ssrc);
  // No Peer exists yet for the caller to close, so each failure from here on must close the
  // connection itself.
  if (!video) {
    (*pc)->close();
    return std::unexpected(std::move(video.error()).context("add track"));
  }
  auto audio = (*pc)->add_audio_track(config.audio_ssrc);
  if (!audio) {
    (*pc)->close();
    return std::unexpected(std::move(audio.error()).context("add audio track"));
  }
  return std::make_shared<RtcPeer>(std::move(*pc), std::move(*video), std::move(*audio));
}

}  // namespace velmora::session
