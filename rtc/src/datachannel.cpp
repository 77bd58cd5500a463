#include "rtc/datachannel.hpp"

#include "rtc/bytes.hpp"

#include <cstring>

#include "platform/log.hpp"

namespace velmora::rtc {
namespace {

constexpr std::string_view kTarget = "rtc::sctp";
constexpr std::uint8_t kDcepOpen = 0x03;
constexpr std::uint8_t kDcepAck = 0x02;

}  // namespace

std::vector<std::uint8_t> DcepOpen::encode() const {
  const SctpReliability& r = reliability;
  std::uint8_t type = 0x00;
  if (r.policy == SctpReliability::Policy::Rexmit) type = 0x01;
  if (r.policy == SctpReliability::Policy::Timed) type = 0x02;
  if (r.unordered) type |= 0x80;
  std::vector<std::uint8_t> m = {kDcepOpen,
                                 type,
                                 0,
                                 0,
                                 std::uint8_t(r.value >> 24),
                                 std::uint8_t(r.value >> 16),
                                 std::uint8_t(r.value >> 8),
                                 std::uint8_t(r.value),
                                 std::uint8_t(label.size() >> 8),
                                 std::uint8_t(label.size()),
                                 std::uint8_t(protocol.size() >> 8),
                                 std::uint8_t(protocol.size())};
  m.insert(m.end(), label.begin(), label.end());
  m.insert(m.end(), protocol.begin(), protocol.end());
  return m;
}

Result<DcepOpen> DcepOpen::parse(std::span<const std::uint8_t> data) {
  if (data.empty() || data[0] != kDcepOpen) return fail("not a DATA_CHANNEL_OPEN");
  if (data.size() < 12) return fail("DATA_CHANNEL_OPEN is too short");
  std::uint8_t type = data[1];
  std::uint32_t value = be32(&data[4]);
  std::size_t label_len = be16(&data[8]), proto_len = be16(&data[10]);
  if (data.size() < 12 + label_len + proto_len) return fail("DATA_CHANNEL_OPEN is truncated");
  DcepOpen out;
  SctpReliability& r = out.reliability;
  r.unordered = type & 0x80;
  switch (type & 0x7f) {
    case 0x00:
      break;
    case 0x01:
      r.policy = SctpReliability::Policy::Rexmit;
      r.value = value;
      break;
    case 0x02:
      r.policy = SctpReliability::Policy::Timed;
      r.value = value;
      break;
    default:
      return fail("DATA_CHANNEL_OPEN with unknown channel type {}", type);
  }
  out.label.assign(reinterpret_cast<const char*>(data.data() + 12), label_len);
  out.protocol.assign(reinterpret_cast<const char*>(data.data() + 12 + label_len), proto_len);
  return out;
}

struct DataChannel::Core {
  std::unique_ptr<SctpAssociation> sctp;
  std::shared_ptr<std::recursive_mutex> lock;
  std::size_t paused = 0;  // channels holding reading paused
};

DataChannel::DataChannel(std::weak_ptr<Core> core, std::shared_ptr<std::recursive_mutex> lock,
                         std::uint16_t stream, std::string label, std::string protocol,
                         SctpReliability reliability, DataChannelState state)
    : core_(std::move(core)),
      lock_(std::move(lock)),
      stream_(stream),
      label_(std::move(label)),
      protocol_(std::move(protocol)),
      reliability_(reliability),
      state_(state) {}

std::unique_lock<std::recursive_mutex> DataChannel::guard() const {
  return lock_ ? std::unique_lock(*lock_) : std::unique_lock<std::recursive_mutex>();
}

DataChannelState DataChannel::ready_state() const {
  auto g = guard();
  return state_;
}

Status DataChannel::send_text(std::string_view text) {
  auto g = guard();
  if (text.empty()) {
    const std::uint8_t zero = 0;
    return send(kPpidStringEmpty, {&zero, 1});
  }
  return send(kPpidString, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Status DataChannel::send_binary(std::span<const std::uint8_t> data) {
  auto g = guard();
  if (data.empty()) {
    const std::uint8_t zero = 0;
    return send(kPpidBinaryEmpty, {&zero, 1});
  }
  return send(kPpidBinary, data);
}

Status DataChannel::send(std::uint32_t ppid, std::span<const std::uint8_t> data) {
  auto core = core_.lock();
  if (!core || state_ == DataChannelState::Closing || state_ == DataChannelState::Closed)
    return fail("the data channel {:?} is closed", label_);
  SctpReliability r = reliability_;
  if (state_ == DataChannelState::Connecting) r.unordered = false;  // must follow the OPEN
  return core->sctp->send(stream_, ppid, data, r);
}

std::size_t DataChannel::buffered_amount() const {
  auto g = guard();
  auto core = core_.lock();
  return core ? core->sctp->buffered_amount(stream_) : 0;
}

void DataChannel::close() {
  auto g = guard();
  if (state_ == DataChannelState::Closing || state_ == DataChannelState::Closed) return;
  release_pause();
  auto core = core_.lock();
  if (!core || !core->sctp->connected()) {
    set_closed();
    return;
  }
  state_ = DataChannelState::Closing;
  core->sctp->reset_stream(stream_);
}

void DataChannel::set_event_handler(std::function<void(DataChannelEvent)> handler) {
  auto g = guard();
  handler_ = std::move(handler);
  if (!handler_) return;
  auto pending = std::move(pending_);
  pending_.clear();
  pending_messages_ = pending_bytes_ = 0;
  for (auto& e : pending)
    handler_(std::move(e));
}

void DataChannel::pause_reading() {
  auto g = guard();
  auto core = core_.lock();
  if (paused_ || !core || state_ == DataChannelState::Closed) return;
  paused_ = true;
  if (core->paused++ == 0) core->sctp->set_receiving(false);
}

void DataChannel::resume_reading() {
  auto g = guard();
  release_pause();
}

void DataChannel::release_pause() {
  if (!paused_) return;
  paused_ = false;
  auto core = core_.lock();
  if (core && --core->paused == 0) core->sctp->set_receiving(true);
}

void DataChannel::emit(DataChannelEvent event) {
  if (handler_) {
    handler_(std::move(event));
    return;
  }
  if (event.kind == DataChannelEvent::Kind::Message) {
    if (pending_messages_ >= kMaxPendingMessages ||
        pending_bytes_ + event.data.size() > kMaxPendingBytes) {
      log::event(log::Level::Warn, kTarget, {{"label", label_}},
                 "data channel without a handler: dropping a message");
      return;
    }
    ++pending_messages_;
    pending_bytes_ += event.data.size();
  }
  pending_.push_back(std::move(event));
}

void DataChannel::set_closed() {
  if (state_ == DataChannelState::Closed) return;
  state_ = DataChannelState::Closed;
  release_pause();
  emit(DataChannelEvent{DataChannelEvent::Kind::Close, false, {}});
}

Result<std::unique_ptr<DataChannelHost>> DataChannelHost::create(
    DtlsRole role, SctpOptions options, Callbacks callbacks, TimePoint now,
    std::shared_ptr<std::recursive_mutex> lock) {
  std::unique_ptr<DataChannelHost> h(new DataChannelHost());
  h->cb_ = std::move(callbacks);
  h->even_ids_ = role == DtlsRole::Client;
  h->core_ = std::make_shared<DataChannel::Core>();
  h->core_->lock = std::move(lock);
  DataChannelHost* self = h.get();
  SctpAssociation::Callbacks sc{
      .send =
          [self](std::span<const std::uint8_t> p) {
            if (self->cb_.send) self->cb_.send(p);
          },
      .on_connected =
          [self] {
            if (self->cb_.on_connected) self->cb_.on_connected();
          },
      .on_message = [self](std::uint16_t s, std::uint32_t ppid,
                           std::span<const std::uint8_t> d) { self->on_message(s, ppid, d); },
      .on_stream_reset = [self](std::uint16_t s) { self->on_stream_reset(s); },
      .on_closed = [self] { self->on_association_closed(); },
  };
  auto sctp = SctpAssociation::create(options, std::move(sc), now);
  if (!sctp) return std::unexpected(std::move(sctp.error()));
  h->core_->sctp = std::move(*sctp);
  return h;
}

DataChannelHost::~DataChannelHost() {
  // Whoever drops the host is going away too: channels become Closed without an event, so no
  // handler runs against half-destroyed owners. close() reports Close first.
  for (auto& [id, ch] : channels_) {
    ch->state_ = DataChannelState::Closed;
    ch->paused_ = false;
    ch->handler_ = nullptr;
    ch->pending_.clear();
  }
  channels_.clear();
  core_.reset();
}

void DataChannelHost::handle_packet(std::span<const std::uint8_t> packet, TimePoint now) {
  core_->sctp->handle_packet(packet, now);
}

std::optional<TimePoint> DataChannelHost::next_timeout() const {
  return core_->sctp->next_timeout();
}

void DataChannelHost::handle_timeout(TimePoint now) {
  core_->sctp->handle_timeout(now);
}

void DataChannelHost::close() {
  core_->sctp->close();
  on_association_closed();
}

bool DataChannelHost::connected() const {
  return core_->sctp->connected();
}

void DataChannelHost::set_remote_max_message_size(std::size_t size) {
  core_->sctp->set_remote_max_message_size(size);
}

Result<std::shared_ptr<DataChannel>> DataChannelHost::open(std::string label, std::string protocol,
                                                           SctpReliability reliability) {
  if (label.size() > 0xffff || protocol.size() > 0xffff) return fail("label or protocol too long");
  std::uint16_t id = even_ids_ ? 0 : 1;
  while (channels_.contains(id)) {
    if (id >= 1022) return fail("no free data channel stream");
    id = static_cast<std::uint16_t>(id + 2);
  }
  auto msg = DcepOpen{reliability, label, protocol}.encode();
  if (auto st = core_->sctp->send(id, kPpidDcep, msg); !st) return std::unexpected(st.error());
  auto ch =
      std::make_shared<DataChannel>(core_, core_->lock, id, std::move(label), std::move(protocol),
                                    reliability, DataChannelState::Connecting);
  channels_[id] = ch;
  return ch;
}

void DataChannelHost::on_message(std::uint16_t stream, std::uint32_t ppid,
                                 std::span<const std::uint8_t> data) {
  if (ppid == kPpidDcep) {
    handle_dcep(stream, data);
    return;
  }
  auto it = channels_.find(stream);
  if (it == channels_.end()) {
    log::debug(kTarget, "dropping a message on stream {} without a channel", stream);
    return;
  }
  auto ch = it->second;  // the handler may close the channel
  if (ch->state_ == DataChannelState::Closed) return;
  DataChannelEvent ev{DataChannelEvent::Kind::Message, false, {}};
  switch (ppid) {
    case kPpidString:
      ev.data.assign(data.begin(), data.end());
      break;
    case kPpidBinary:
      ev.binary = true;
      ev.data.assign(data.begin(), data.end());
      break;
    case kPpidStringEmpty:
      break;
    case kPpidBinaryEmpty:
      ev.binary = true;
      break;
    default:
      log::debug(kTarget, "dropping a message with PPID {} on stream {}", ppid, stream);
      return;
  }
  // A message after the peer's ACK confirms a locally opened channel as well (RFC 8832).
  if (ch->state_ == DataChannelState::Connecting) {
    ch->state_ = DataChannelState::Open;
    ch->emit(DataChannelEvent{DataChannelEvent::Kind::Open, false, {}});
  }
  ch->emit(std::move(ev));
}

void DataChannelHost::handle_dcep(std::uint16_t stream, std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  if (data[0] == kDcepAck) {
    auto it = channels_.find(stream);
    if (it != channels_.end() && it->second->state_ == DataChannelState::Connecting) {
      it->second->state_ = DataChannelState::Open;
      it->second->emit(DataChannelEvent{DataChannelEvent::Kind::Open, false, {}});
    }
    return;
  }
  if (data[0] != kDcepOpen) {
    log::debug(kTarget, "unknown DCEP message type {} on stream {}", data[0], stream);
    return;
  }
  auto open = DcepOpen::parse(data);
  if (!open) {
    log::warn(kTarget, "{} on stream {}", open.error().what(), stream);
    return;
  }
  if (channels_.contains(stream)) {
    log::warn(kTarget, "DATA_CHANNEL_OPEN on stream {}, which is in use", stream);
    return;
  }
  // The peer opens odd streams when we are the DTLS client, even ones otherwise.
  if ((stream % 2 == 0) == even_ids_) {
    log::warn(kTarget, "DATA_CHANNEL_OPEN on stream {}, which is ours to open", stream);
    return;
  }
  SctpReliability r = open->reliability;
  std::string label = std::move(open->label);
  std::string protocol = std::move(open->protocol);
  const std::uint8_t ack = kDcepAck;
  if (auto st = core_->sctp->send(stream, kPpidDcep, {&ack, 1}); !st) {
    log::event(log::Level::Warn, kTarget, {{"label", label}},
               "cannot acknowledge a data channel: {}", st.error().what());
    return;
  }
  log::event(log::Level::Debug, kTarget, {{"label", label}},
             "data channel opened by the peer on stream {}", stream);
  auto ch = std::make_shared<DataChannel>(core_, core_->lock, stream, std::move(label),
                                          std::move(protocol), r, DataChannelState::Open);
  channels_[stream] = ch;
  if (cb_.on_channel) cb_.on_channel(ch);
}

void DataChannelHost::on_stream_reset(std::uint16_t stream) {
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  auto ch = it->second;
  channels_.erase(it);
  if (ch->state_ != DataChannelState::Closing) core_->sctp->reset_stream(stream);
  ch->set_closed();
}

void DataChannelHost::on_association_closed() {
  if (closed_) return;
  closed_ = true;
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, ch] : channels)
    ch->set_closed();
  if (cb_.on_closed) cb_.on_closed();
}

}  // namespace velmora::rtc
