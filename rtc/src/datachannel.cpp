/*
 * Runs data channels over one SCTP association: it encodes and parses the DCEP messages that open
 * them, routes incoming messages by stream id, and turns them into events. The host holds the
 * shared core strongly and the channels hold it weakly, so a channel that outlives its host finds
 * no association and fails softly. Events go to the channel's handler, or wait in its pending list
 * until one is set. A waiting message stops receiving for the whole association, through a count
 * shared by its channels. Closing is a two-step affair: close() resets the stream, and the
 * association's reset report makes the channel Closed.
 */
#include "rtc/src/datachannel_host.hpp"

#include <cstring>

#include "platform/log.hpp"
#include "rtc/src/bytes.hpp"

namespace velmora::rtc {
namespace {

constexpr std::string_view kTarget = "rtc::sctp";
constexpr std::uint8_t kDcepOpen = 0x03;
constexpr std::uint8_t kDcepAck = 0x02;

}  // namespace

// The low bits of the type give the policy and 0x80 marks unordered delivery, so an unordered
// Rexmit channel is sent as 0x81. Bytes 2 and 3 are the priority, left at 0. The two lengths have
// 16 bits each; open() rejects longer strings before it gets here.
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

// The length check covers the 12 fixed bytes plus both strings before either is read: a 4-byte
// label with an empty protocol needs 16 bytes. Bytes beyond that are ignored.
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
  // The high bit is already taken as the unordered flag, so 0x82 lands in the Timed case. A
  // reliable channel ignores the value field.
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

DataChannel::DataChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const noexcept {
  return impl_->label;
}

const std::string& DataChannel::protocol() const noexcept {
  return impl_->protocol;
}

std::uint16_t DataChannel::stream() const noexcept {
  return impl_->stream;
}

DataChannelState DataChannel::ready_state() const {
  auto g = impl_->guard();
  return impl_->state;
}

Status DataChannel::send_text(std::string_view text) {
  auto g = impl_->guard();
  // SCTP cannot carry a message without data, so an empty text goes out as one zero byte under its
  // own PPID. on_message() recognises that PPID and drops the byte.
  if (text.empty()) {
    const std::uint8_t zero = 0;
    return impl_->send(kPpidStringEmpty, {&zero, 1});
  }
  return impl_->send(kPpidString,
                     {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Status DataChannel::send_binary(std::span<const std::uint8_t> data) {
  auto g = impl_->guard();
  if (data.empty()) {
    const std::uint8_t zero = 0;
    return impl_->send(kPpidBinaryEmpty, {&zero, 1});
  }
  return impl_->send(kPpidBinary, data);
}

// Bytes still queued on this channel's stream, or 0 once the host is gone.
std::size_t DataChannel::buffered_amount() const {
  auto g = impl_->guard();
  auto core = impl_->core.lock();
  return core ? core->sctp->buffered_amount(impl_->stream) : 0;
}

void DataChannel::close() {
  auto g = impl_->guard();
  Impl& c = *impl_;
  if (c.state == DataChannelState::Closing || c.state == DataChannelState::Closed) return;
  auto core = c.core.lock();
  // With no association to carry a stream reset, no report would ever complete the close, so the
  // channel becomes Closed at once.
  if (!core || !core->sctp->connected()) {
    c.set_closed();
    return;
  }
  // The state changes before the holds are released: a message that arrives afterwards on a
  // channel without a handler is then dropped by emit() instead of pausing the association again.
  // Close follows from on_stream_reset().
  c.state = DataChannelState::Closing;
  c.drop_unread();
  core->sctp->reset_stream(c.stream);
  c.release_pause();
  c.release_hold();
}

void DataChannel::set_event_handler(std::function<void(DataChannelEvent)> handler) {
  auto g = impl_->guard();
  Impl& c = *impl_;
  c.handler = std::move(handler);
  // An empty handler just detaches the old one; later events are queued again.
  if (!c.handler) return;
  // The queue is moved out first, so a handler that calls back into the channel cannot change the
  // vector being walked. Receiving resumes after the backlog is delivered, which keeps older
  // messages ahead of new ones.
  auto pending = std::move(c.pending);
  c.pending.clear();
  for (auto& e : pending)
    c.handler(std::move(e));
  c.release_hold();
}

// Receiving is switched for the whole association, so pausing one channel also stops the others.
// The shared count turns it off at the first pause and on again at the last release. A channel
// that is both paused and held counts twice: resume_reading() takes 2 to 1 and receiving stays off
// until a handler is set.
void DataChannel::pause_reading() {
  auto g = impl_->guard();
  Impl& c = *impl_;
  auto core = c.core.lock();
  if (c.paused || !core || c.state == DataChannelState::Closed) return;
  c.paused = true;
  if (core->paused++ == 0) core->sctp->set_receiving(false);
}

void DataChannel::resume_reading() {
  auto g = impl_->guard();
  impl_->release_pause();
}

// Without a mutex this returns a lock that owns nothing, so callers need no special case. The
// mutex is recursive because handlers run with it held and may call channel methods.
std::unique_lock<std::recursive_mutex> DataChannel::Impl::guard() const {
  return lock ? std::unique_lock(*lock) : std::unique_lock<std::recursive_mutex>();
}

Status DataChannel::Impl::send(std::uint32_t ppid, std::span<const std::uint8_t> data) {
  auto c = core.lock();
  if (!c || state == DataChannelState::Closing || state == DataChannelState::Closed)
    return fail("the data channel {:?} is closed", label);
  SctpReliability r = reliability;
  // An unordered message could overtake the OPEN and reach a peer that has no such channel yet.
  // Only this local copy changes; the channel's own setting applies again once it is Open.
  if (state == DataChannelState::Connecting) r.unordered = false;  // must follow the OPEN
  return c->sctp->send(stream, ppid, data, r);
}

void DataChannel::Impl::release_pause() {
  if (!paused) return;
  // Cleared before the core is looked up, so a second call cannot lower the shared count twice.
  paused = false;
  auto c = core.lock();
  if (c && --c->paused == 0) c->sctp->set_receiving(true);
}

// Taken once per channel, however many messages wait, so that a single release_hold() undoes it.
void DataChannel::Impl::hold() {
  if (held) return;
  auto c = core.lock();
  if (!c) return;
  held = true;
  if (c->paused++ == 0) c->sctp->set_receiving(false);
}

void DataChannel::Impl::release_hold() {
  if (!held) return;
  held = false;
  auto c = core.lock();
  if (c && --c->paused == 0) c->sctp->set_receiving(true);
}

void DataChannel::Impl::drop_unread() {
  if (!handler)
    std::erase_if(pending, [](const DataChannelEvent& e) {
      return e.kind == DataChannelEvent::Kind::Message;
    });
}

// Open and Close events are queued even on a closed channel, so a handler set late still learns
// how it ended.
void DataChannel::Impl::emit(DataChannelEvent event) {
  if (handler) {
    handler(std::move(event));
    return;
  }
  if (event.kind == DataChannelEvent::Kind::Message) {
    // Nobody reads a closing channel; an open one keeps the message and stops the reading.
    if (state == DataChannelState::Closing || state == DataChannelState::Closed) return;
    hold();
  }
  pending.push_back(std::move(event));
}

void DataChannel::Impl::set_closed() {
  if (state == DataChannelState::Closed) return;
  // Set first, so a nested call returns above and Close is emitted once. The pause and hold are
  // given back before the event goes out, since a closed channel must not keep its neighbours from
  // receiving.
  state = DataChannelState::Closed;
  drop_unread();
  release_pause();
  release_hold();
  emit(DataChannelEvent{DataChannelEvent::Kind::Close, false, {}});
}

Result<std::unique_ptr<DataChannelHost>> DataChannelHost::create(
    DtlsRole role, SctpOptions options, Callbacks callbacks, TimePoint now,
    std::shared_ptr<std::recursive_mutex> lock) {
  std::unique_ptr<DataChannelHost> h(new DataChannelHost());
  h->cb_ = std::move(callbacks);
  // The DTLS client owns the even stream ids and the server the odd ones, so both sides can open
  // channels at once without picking the same stream.
  h->even_ids_ = role == DtlsRole::Client;
  h->core_ = std::make_shared<DataChannelCore>();
  h->core_->lock = std::move(lock);
  // The association's callbacks keep this raw pointer. It stays valid because the host lives on
  // the heap and cannot be copied; moving the unique_ptr does not move the host.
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
    DataChannel::Impl& c = *ch->impl_;
    c.state = DataChannelState::Closed;
    c.paused = c.held = false;
    c.handler = nullptr;
    c.pending.clear();
  }
  channels_.clear();
  // Channels the application still holds keep their own reference to the mutex, so their methods
  // can still lock after this.
  core_.reset();
}

void DataChannelHost::handle_packet(std::span<const std::uint8_t> packet, TimePoint now) {
  // Stored before the packet is processed, because the callbacks it triggers use this time when
  // they log a refused OPEN.
  now_ = now;
  core_->sctp->handle_packet(packet, now);
}

std::optional<TimePoint> DataChannelHost::next_timeout() const {
  return core_->sctp->next_timeout();
}

void DataChannelHost::handle_timeout(TimePoint now) {
  now_ = now;
  core_->sctp->handle_timeout(now);
}

void DataChannelHost::close() {
  core_->sctp->close();
  // Called directly so that channels get Close whether or not the association reports its own
  // closing; closed_ makes a second run do nothing.
  on_association_closed();
}

bool DataChannelHost::connected() const {
  return core_->sctp->connected();
}

void DataChannelHost::set_remote_max_message_size(std::size_t size) {
  core_->sctp->set_remote_max_message_size(size);
}

std::shared_ptr<DataChannel> DataChannelHost::make_channel(std::uint16_t stream, std::string label,
                                                           std::string protocol,
                                                           SctpReliability reliability,
                                                           DataChannelState state) {
  return std::make_shared<DataChannel>(
      std::unique_ptr<DataChannel::Impl>(new DataChannel::Impl{.core = core_,
                                                               .lock = core_->lock,
                                                               .stream = stream,
                                                               .label = std::move(label),
                                                               .protocol = std::move(protocol),
                                                               .reliability = reliability,
                                                               .state = state}));
}

Result<std::shared_ptr<DataChannel>> DataChannelHost::open(std::string label, std::string protocol,
                                                           SctpReliability reliability) {
  if (label.size() > 0xffff || protocol.size() > 0xffff) return fail("label or protocol too long");
  // Takes the lowest free id of our parity. The client tries 0, 2, up to 1022 and the server 1, 3,
  // up to 1023, so each side has 512 streams.
  std::uint16_t id = even_ids_ ? 0 : 1;
  while (channels_.contains(id)) {
    if (id >= 1022) return fail("no free data channel stream");
    id = static_cast<std::uint16_t>(id + 2);
  }
  // The OPEN is handed over before the channel is registered, so a failed send leaves no entry
  // behind. encode() copies the strings, which lets them be moved into the channel afterwards.
  auto msg = DcepOpen{reliability, label, protocol}.encode();
  if (auto st = core_->sctp->send(id, kPpidDcep, msg); !st) return std::unexpected(st.error());
  auto ch = make_channel(id, std::move(label), std::move(protocol), reliability,
                         DataChannelState::Connecting);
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
  // A channel closed before the association connected stays in the map as Closed, so it can still
  // be found here.
  if (ch->impl_->state == DataChannelState::Closed) return;
  DataChannelEvent ev{DataChannelEvent::Kind::Message, false, {}};
  switch (ppid) {
    case kPpidString:
      ev.data.assign(data.begin(), data.end());
      break;
    case kPpidBinary:
      ev.binary = true;
      ev.data.assign(data.begin(), data.end());
      break;
    // The single byte is a placeholder and is not copied, so the event carries empty data.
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
  if (ch->impl_->state == DataChannelState::Connecting) {
    ch->impl_->state = DataChannelState::Open;
    ch->impl_->emit(DataChannelEvent{DataChannelEvent::Kind::Open, false, {}});
  }
  ch->impl_->emit(std::move(ev));
}

void DataChannelHost::handle_dcep(std::uint16_t stream, std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  if (data[0] == kDcepAck) {
    auto it = channels_.find(stream);
    // A repeated ACK, or one that comes after a message has already opened the channel, causes no
    // second Open event.
    if (it != channels_.end() && it->second->impl_->state == DataChannelState::Connecting) {
      it->second->impl_->state = DataChannelState::Open;
      it->second->impl_->emit(DataChannelEvent{DataChannelEvent::Kind::Open, false, {}});
    }
    return;
  }
  if (data[0] != kDcepOpen) {
    log::debug(kTarget, "unknown DCEP message type {} on stream {}", data[0], stream);
    return;
  }
  auto open = DcepOpen::parse(data);
  if (!open) {
    refused_.event(log::Level::Warn, kTarget, now_, {}, "{} on stream {}", open.error().what(),
                   stream);
    return;
  }
  // This check and the next run before anything is sent or stored, so a refused OPEN gets no ACK
  // and cannot replace an existing channel.
  if (channels_.contains(stream)) {
    refused_.event(log::Level::Warn, kTarget, now_, {},
                   "DATA_CHANNEL_OPEN on stream {}, which is in use", stream);
    return;
  }
  // The peer opens odd streams when we are the DTLS client, even ones otherwise.
  if ((stream % 2 == 0) == even_ids_) {
    refused_.event(log::Level::Warn, kTarget, now_, {},
                   "DATA_CHANNEL_OPEN on stream {}, which is ours to open", stream);
    return;
  }
  SctpReliability r = open->reliability;
  std::string label = std::move(open->label);
  std::string protocol = std::move(open->protocol);
  const std::uint8_t ack = kDcepAck;
  // The ACK is queued before on_channel runs, ahead of whatever the application sends from there.
  // If it cannot be sent, no channel is created.
  if (auto st = core_->sctp->send(stream, kPpidDcep, {&ack, 1}); !st) {
    refused_.event(log::Level::Warn, kTarget, now_, {{"label", label}},
                   "cannot acknowledge a data channel: {}", st.error().what());
    return;
  }
  log::event(log::Level::Debug, kTarget, {{"label", label}},
             "data channel opened by the peer on stream {}", stream);
  // The channel starts Open and gets no Open event; on_channel is the notice. Messages that come
  // before a handler is set wait in the channel.
  auto ch = make_channel(stream, std::move(label), std::move(protocol), r, DataChannelState::Open);
  channels_[stream] = ch;
  if (cb_.on_channel) cb_.on_channel(ch);
}

void DataChannelHost::on_stream_reset(std::uint16_t stream) {
  auto it = channels_.find(stream);
  if (it == channels_.end()) return;
  auto ch = it->second;
  // Removed before Close is emitted, so the stream id is free if the handler opens a new channel.
  channels_.erase(it);
  // Unless close() has already reset our direction, the peer began the closing and our side must
  // reset its own direction in answer.
  if (ch->impl_->state != DataChannelState::Closing) core_->sctp->reset_stream(stream);
  ch->impl_->set_closed();
}

void DataChannelHost::on_association_closed() {
  if (closed_) return;
  closed_ = true;
  // Handlers run inside the loop and may call the host, so it walks a separate map that they
  // cannot change. on_closed comes after the channels' Close events.
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, ch] : channels)
    ch->impl_->set_closed();
  if (cb_.on_closed) cb_.on_closed();
}

}  // namespace velmora::rtc
