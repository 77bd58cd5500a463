// Runs arbitrary control messages through a session's handling after decoding: before admission
// the admission machine (a proof checked against the password's key, the host's click, a close),
// after it the input relay onto a display, into a sink that tracks what is held. The first byte
// sets the approval (bits 0-1), whether a password is set (bit 2) and whether input is allowed
// (bit 3); the rest holds messages separated by NUL bytes, in which "@P" stands for the right
// proof, and a message "accept" or "reject" is the host's click. Every position handed on lies
// on the display, and releasing everything leaves no key or button held.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "agent/session/admission.hpp"
#include "agent/session/input_relay.hpp"
#include "expand.hpp"
#include "protocol/control.hpp"
#include "protocol/proof.hpp"

namespace {

using namespace velmora;
namespace cm = protocol::control_message;

constexpr std::string_view kOfferFp = "AA:BB:CC";
constexpr std::string_view kAnswerFp = "DD:EE:FF";

struct HeldSink final : session::InputSink {
  const session::Display& display;
  std::set<std::string>& keys;
  std::set<int>& buttons;
  HeldSink(const session::Display& d, std::set<std::string>& k, std::set<int>& b)
      : display(d), keys(k), buttons(b) {}

  bool push(session::InputEvent e) override {
    if (auto* k = std::get_if<desktop::Key>(&e)) {
      if (k->down)
        keys.insert(k->code);
      else
        keys.erase(k->code);
    } else if (auto* b = std::get_if<desktop::Button>(&e)) {
      if (b->down)
        buttons.insert(static_cast<int>(b->button));
      else
        buttons.erase(static_cast<int>(b->button));
    } else if (auto* m = std::get_if<desktop::MouseAbs>(&e)) {
      const auto& d = display;
      if (m->x < d.x || m->y < d.y || m->x >= d.x + static_cast<std::int64_t>(d.info.width) ||
          m->y >= d.y + static_cast<std::int64_t>(d.info.height))
        std::abort();
    } else if (auto* w = std::get_if<desktop::Wheel>(&e)) {
      if (std::abs(w->dx) > 1000 || std::abs(w->dy) > 1000) std::abort();
    }
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::array approvals{protocol::Approval::Password, protocol::Approval::Click,
                                 protocol::Approval::Both, protocol::Approval::Both};
  const session::Admission::Settings settings{approvals[data[0] & 3], (data[0] & 4) != 0};
  const bool input_allowed = data[0] & 8;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  protocol::Key key{};
  key.fill(0x5a);
  session::Admission::Challenge challenge{};
  challenge.fill(0x17);
  const std::string proof =
      protocol::base64_encode(protocol::auth_proof_mac(key, challenge, kOfferFp, kAnswerFp));

  session::Admission admission;
  admission.answered({"sha-256", std::string(kOfferFp)}, std::string(kAnswerFp));
  const session::Display display{{0, "screen", 1920, 1080, true}, 100, 50};
  const session::Size encoded{1280, 720};
  std::set<std::string> keys;
  std::set<int> buttons;
  session::InputRelay relay;
  relay.set_sink(std::make_unique<HeldSink>(display, keys, buttons));

  bool admitted = false;
  bool ended = false;
  // The session carries out a step: an admission lets input through, a refusal ends it.
  auto step = [&](const session::AdmissionStep& s) {
    if (std::holds_alternative<session::admission_step::Admit>(s)) admitted = true;
    if (std::holds_alternative<session::admission_step::Refuse>(s)) ended = true;
  };
  if (auto first = admission.open(settings, challenge)) step(*first);
  if (admission.open(settings, challenge)) std::abort();  // a second opening sends nothing

  auto clock = Clock::time_point{};
  while (!ended) {
    const auto nul = input.find('\0');
    const std::string frame = fuzzing::expand(input.substr(0, nul), {{'P', proof}});
    clock += std::chrono::milliseconds(10);
    if (frame == "accept" || frame == "reject") {
      if (!admitted)
        step(frame == "accept" ? admission.host_accepted() : admission.host_rejected());
    } else if (auto msg = protocol::ControlMessage::deserialize(frame)) {
      const auto& v = msg->value;
      if (!admitted) {
        if (std::holds_alternative<cm::Close>(v)) ended = true;
        if (auto* p = std::get_if<cm::AuthProof>(&v); p && admission.takes_proof()) {
          auto bytes = protocol::base64_decode(p->proof);
          const bool match = admission.proof_matches(
              std::span(&key, 1),
              bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>{});
          step(admission.proof_checked(match, settings.approval));
        }
      } else if (session::is_input_message(*msg)) {
        relay.handle(*msg, input_allowed, &display, encoded, clock);
        if (relay.last_input() != clock) std::abort();
      }
    }
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  if (admitted != admission.admitted_via().has_value()) std::abort();
  relay.release_all();
  if (!keys.empty() || !buttons.empty() || !relay.held_keys().empty()) std::abort();
  return 0;
}
