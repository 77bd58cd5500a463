#include <utility>

#include "agent/audio/audio.hpp"
#include "agent/facilities/facilities.hpp"

namespace velmora::facilities {

namespace {

class PulsePipeline final : public session::AudioPipeline {
 public:
  explicit PulsePipeline(audio::AudioPipeline pipeline) : pipeline_(std::move(pipeline)) {}

 private:
  audio::AudioPipeline pipeline_;
};

class PulseAudioFacility final : public session::AudioFacility {
 public:
  Result<std::unique_ptr<session::AudioPipeline>> start(
      bool test_tone, std::shared_ptr<std::atomic<bool>> enabled,
      std::shared_ptr<const audio::ReceiverLoss> loss,
      runtime::Sender<audio::OpusPacket> packets) override {
    auto sink = [tx = std::move(packets)](audio::OpusPacket&& p) mutable {
      (void)tx.try_send(std::move(p));
    };
    auto pipeline = audio::session_audio_pipeline(!test_tone, std::move(enabled), std::move(sink),
                                                  std::move(loss));
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    return std::make_unique<PulsePipeline>(std::move(*pipeline));
  }
};

}  // namespace

std::shared_ptr<session::AudioFacility> audio_facility() {
  return std::make_shared<PulseAudioFacility>();
}

void add_media_facilities(session::Facilities& facilities, const std::string& x_display) {
  facilities.screen = screen_facility(x_display);
  facilities.input = input_facility(x_display);
  facilities.clipboard = clipboard_facility(x_display);
  facilities.audio = audio_facility();
}

}  // namespace velmora::facilities
