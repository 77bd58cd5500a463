/*
 * Decides which data channels reach the session, closing those with other labels and those beyond
 * the number allowed to wait.
 */
#include "agent/session/peer_inflow.hpp"

namespace velmora::session {

namespace {
constexpr std::string_view kTarget = "agent::session";
}  // namespace

bool PeerInflow::admit_channel(PeerChannel& channel) {
  const std::string& label = channel.label();
  if (label != "control" && label != "file") {
    closed_.event(log::Level::Debug, kTarget, clock_->now(),
                  {{"session", session_id_}, {"label", label}},
                  "closing a data channel the session does not read");
    channel.close();
    return false;
  }
  // Counting before comparing keeps two simultaneous callers from sharing the last place; refuse
  // takes the count back.
  if (channels_.fetch_add(1) >= kChannelsWaiting) {
    refuse(channel);
    return false;
  }
  return true;
}

// Call only for a channel already counted.
void PeerInflow::refuse(PeerChannel& channel) {
  channels_.fetch_sub(1);
  closed_.event(log::Level::Debug, kTarget, clock_->now(),
                {{"session", session_id_}, {"label", channel.label()}},
                "closing a data channel: too many wait for the session");
  channel.close();
}

}  // namespace velmora::session
