// What the real-peer tests share: child processes with line-based pipes, the events of our
// peer connection, data channels that check and echo what they receive, and media writing.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/testing/event_log.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/process.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/src/stun.hpp"
#include "rtc/tests/loopback_udp.hpp"
#include "rtc/tests/media_source.hpp"

namespace velmora::rtc::testing {

using namespace std::chrono_literals;

using velmora::testing::source_dir;

// A child process; its stdout is read line by line on a thread of its own.
class Child {
 public:
  explicit Child(std::vector<std::string> argv)
      : child_(
            std::move(argv),
            [this](std::string line) {
              std::lock_guard g(mu_);
              lines_.push_back(std::move(line));
              cv_.notify_all();
            },
            [this] {
              std::lock_guard g(mu_);
              eof_ = true;
              cv_.notify_all();
            }) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write(const std::string& text) { child_.write(text); }
  void close_input() { child_.close_input(); }
  // Lines up to (not including) `end`; empty when the child ended first or the wait ran out.
  std::optional<std::string> read_until(const std::string& end, std::chrono::seconds wait) {
    std::unique_lock g(mu_);
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      while (!lines_.empty()) {
        std::string l = std::move(lines_.front());
        lines_.pop_front();
        if (l == end) return text;
        text += l + "\n";
      }
      if (eof_ || cv_.wait_until(g, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  // Every line that starts with `prefix` seen before the child ended or the wait ran out.
  std::vector<std::string> lines_with(const std::string& prefix, std::chrono::seconds wait) {
    std::unique_lock g(mu_);
    cv_.wait_for(g, wait, [&] { return eof_; });
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  // Every line so far, without waiting.
  std::vector<std::string> snapshot() {
    std::lock_guard g(mu_);
    return {lines_.begin(), lines_.end()};
  }
  bool ended() {
    std::lock_guard g(mu_);
    return eof_;
  }
  int stop() { return child_.stop(); }
  pid_t pid() const { return child_.pid(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool eof_ = false;
  velmora::testing::PipedChild child_;  // last: its reader stops before the rest goes
};

// The events of our peer connection, and the channels it announced (each echoes messages).
struct PeerEvents {
  velmora::testing::EventLog<PeerConnectionState> states;
  velmora::testing::EventLog<CandidateInit> candidates;
  velmora::testing::EventLog<std::shared_ptr<DataChannel>> channels;
  velmora::testing::EventLog<std::pair<std::string, DataChannelEvent>> channel_events;  // label
  std::atomic<int> keyframe_requests = 0;
  velmora::testing::EventLog<double> audio_loss;  // fraction lost of each report on the audio

  PeerConnectionHandler handler() {
    PeerConnectionHandler h;
    h.on_state = [this](PeerConnectionState s) { states.push(s); };
    h.on_ice_candidate = [this](const CandidateInit& c) { candidates.push(c); };
    h.on_keyframe_request = [this] { ++keyframe_requests; };
    h.on_audio_loss = [this](double fraction) { audio_loss.push(fraction); };
    h.on_data_channel = [this](std::shared_ptr<DataChannel> c) {
      std::weak_ptr<DataChannel> weak = c;
      c->set_event_handler([this, weak, label = c->label()](DataChannelEvent ev) {
        if (auto ch = weak.lock(); ch && ev.kind == DataChannelEvent::Kind::Message) {
          if (ev.binary)
            (void)ch->send_binary(ev.data);
          else
            (void)ch->send_text(
                std::string_view(reinterpret_cast<const char*>(ev.data.data()), ev.data.size()));
        }
        channel_events.push({label, std::move(ev)});
      });
      channels.push(std::move(c));
    };
    return h;
  }

  bool reached(PeerConnectionState s) {
    auto seen = states.snapshot();
    return std::ranges::find(seen, s) != seen.end();
  }
  std::vector<std::vector<std::uint8_t>> messages(const std::string& label) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& [l, e] : channel_events.snapshot())
      if (l == label && e.kind == DataChannelEvent::Kind::Message) out.push_back(e.data);
    return out;
  }
};

// Writes about `frames` video frames (320x240, 30 per second) and 20 ms Opus packets.
class MediaWriter {
 public:
  MediaWriter(std::shared_ptr<VideoTrack> video, std::shared_ptr<AudioTrack> audio)
      : video_(std::move(video)), audio_(std::move(audio)) {}
  // One step of 33 ms of media.
  void step() {
    auto nals = h264_.next_frame();
    auto packets = packetize_h264(nals, timestamp_, sequence_);
    timestamp_ += 3000;
    for (auto& p : packets)
      (void)video_->write_rtp(p);
    for (int i = 0; i < 2; ++i)
      (void)audio_->write_sample(opus_.next(), 20ms);
  }

 private:
  std::shared_ptr<VideoTrack> video_;
  std::shared_ptr<AudioTrack> audio_;
  H264Source h264_{320, 240};
  OpusSource opus_;
  std::uint32_t timestamp_ = 90000;
  std::uint16_t sequence_ = 1000;
};

// coturn on a loopback address of this process's own (127.0.0.0/8 is all loopback; the address
// is made from the process id, so no other test's server listens there) at coturn's default port,
// relay addresses on 127.0.0.1, user u:p in realm "test".
class Coturn {
 public:
  Coturn() {
    const auto pid = static_cast<unsigned>(::getpid());  // below 2^22
    host_ = "127." + std::to_string(1 + (pid >> 16)) + "." + std::to_string((pid >> 8) & 0xff) +
            "." + std::to_string(pid & 0xff);
    server_.emplace(std::vector<std::string>{
        "/usr/bin/turnserver", "-n", "--listening-ip=" + host_, "--relay-ip=127.0.0.1",
        "--listening-port=" + std::to_string(port_), "--user=u:p", "--realm=test", "--lt-cred-mech",
        "--no-cli", "--allow-loopback-peers", "--no-tls", "--no-dtls"});
    ready_ = answers();
  }
  // Whether it answers a STUN Binding request.
  bool ready() const { return ready_; }
  // "host:port", where it listens.
  std::string address() const { return host_ + ":" + std::to_string(port_); }

 private:
  // Asks until the server answers, ends, or 30 s have passed (a loaded machine starts it slowly).
  bool answers() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    a.sin_port = htons(port_);
    bool ok = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ok && std::chrono::steady_clock::now() < until &&
           !server_->wait_for(std::chrono::milliseconds(0))) {
      auto m = stun::Message::make(stun::Method::Binding, stun::Class::Request).encode();
      sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{fd, POLLIN, 0};
      ok = poll(&p, 1, 100) == 1;
    }
    close(fd);
    return ok;
  }

  std::string host_;
  std::uint16_t port_ = 3478;
  bool ready_ = false;
  std::optional<velmora::testing::Child> server_;
};

}  // namespace velmora::rtc::testing
