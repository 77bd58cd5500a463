// The agent's owner of the X CLIPBOARD selection, and its reads of other programs' values.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/desktop/clipboard.hpp"
#include "agent/desktop/src/text_property.hpp"
#include "agent/desktop/src/xcb.hpp"
#include "platform/log.hpp"

namespace velmora::desktop {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Owns the X CLIPBOARD selection through a hidden window and converts the values of other owners
// into UTF-8 text and HTML. Public calls become jobs in a locked queue; one thread per X
// connection runs them in turn, with an eventfd to wake it. While a job waits for an X answer,
// that thread goes on handling other events, so serving a paste and reading a value can overlap
// without locks on the host-thread state. When a connection breaks, the next read or write builds
// a new Impl with its own thread, and the shared subscriber table carries over.
constexpr std::string_view kTarget = "agent::clipboard";
// Values above this go out in INCR pieces of this size.
constexpr std::size_t kIncrChunk = 256 * 1024;
// Largest value read from another program.
constexpr std::size_t kMaxRead = 64u << 20;
// Each wait gets this limit afresh: the timestamp round trip in server_time(), the first answer in
// convert() and every piece of an incoming INCR transfer. A long transfer may therefore run far
// beyond 2 s as long as pieces keep coming.
constexpr auto kReplyWait = 2s;  // for the owner's answer to one conversion
constexpr auto kIncrIdle = 10s;  // an INCR transfer without progress is given up
// Passing this limit ends the caller's wait but does not cancel the job, which may still run
// later.
constexpr auto kCallWait = 15s;  // a caller's wait for the host's thread

// xcb hands out events allocated with malloc, so they are released with free rather than delete.
struct EventDeleter {
  void operator()(xcb_generic_event_t* e) const noexcept { std::free(e); }
};
using Event = std::unique_ptr<xcb_generic_event_t, EventDeleter>;

// An INCR transfer of one of our values to another program.
struct Outgoing {
  // Requestor and property together identify a transfer, because one window may fetch several
  // targets at once through different properties.
  xcb_window_t requestor;
  xcb_atom_t property;
  xcb_atom_t type;
  // A snapshot of its own: a transfer under way finishes with the value it began with, even when
  // the clipboard is written again or lost meanwhile.
  std::shared_ptr<const std::string> data;
  std::size_t offset = 0;
  SteadyClock::time_point last;
};

}  // namespace

// Held by the host and by each Impl, so subscriptions outlive a broken connection.
struct ClipboardHost::Subscribers {
  std::mutex m;
  std::map<std::uint64_t, std::function<void()>> fns;
  std::uint64_t next = 1;

  // Callbacks run on a copy, outside the lock, so a callback may itself subscribe or unsubscribe.
  // The price is that a callback removed during a notification can still be called once more.
  void notify() {
    std::vector<std::function<void()>> copy;
    {
      std::lock_guard lock(m);
      for (auto& [id, fn] : fns)
        copy.push_back(fn);
    }
    for (auto& fn : copy)
      fn();
  }
};

// One X connection with the thread that serves it. The mutex covers `jobs` and `stopping`; the
// members marked as host thread only rely on being touched from jobs and event handling there.
struct ClipboardHost::Impl {
  x11::Connection conn;
  xcb_window_t win = 0;
  // The server's first event number for XFixes, added to the notify code in handle(). Extension
  // events have numbers above the core ones, which leaves 0 free to mean absent.
  std::uint8_t xfixes_event = 0;  // 0: no XFixes
  int wake_fd = -1;
  struct {
    xcb_atom_t clipboard, targets, timestamp, utf8, text_plain_utf8, text, html, incr, compound,
        transfer, stamp_prop;
  } a{};

  std::mutex m;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::shared_ptr<Subscribers> subscribers;

  // Host thread only.
  std::optional<ClipboardValue> owned;
  // Server time at which the selection was taken: the answer to TIMESTAMP, and the bound below
  // which dated requests are refused.
  xcb_timestamp_t owned_since = 0;
  std::optional<Content> cache;  // what another program holds, while XFixes reports no change
  // read() compares this before and after its conversions to learn whether the value it collected
  // may already be outdated.
  std::uint64_t generation = 0;  // counts selection changes reported by XFixes
  std::list<Outgoing> outgoing;
  std::thread thread;

  Impl(x11::Connection c, std::shared_ptr<Subscribers> subs)
      : conn(std::move(c)), subscribers(std::move(subs)) {}

  static Result<std::shared_ptr<Impl>> start(const std::string& display, bool watch_changes,
                                             std::shared_ptr<Subscribers> subs) {
    auto c = x11::Connection::open(display);
    if (!c) return std::unexpected(std::move(c.error()).context("clipboard"));
    auto impl = std::make_shared<Impl>(std::move(*c), std::move(subs));
    if (auto r = impl->setup(watch_changes); !r)
      return std::unexpected(std::move(r.error()).context("clipboard"));
    // The thread gets a raw pointer. A shared one would keep the Impl alive from its own thread,
    // so the destructor that stops the thread would not be reached. Starting it after setup()
    // leaves the connection to one thread at a time during set-up.
    Impl* raw = impl.get();
    try {
      raw->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
      return fail(fmt::format("cannot start the clipboard host thread: {}", e.what()));
    }
    return impl;
  }

  // The flag is set before the wake-up so that the loop sees it on its next pass, and the eventfd
  // is closed after the join because the loop still polls it. After a failed setup() there is no
  // thread to join.
  ~Impl() {
    {
      std::lock_guard lock(m);
      stopping = true;
    }
    wake();
    if (thread.joinable()) thread.join();
    if (wake_fd >= 0) close(wake_fd);
  }

  // The eventfd adds up its writes, so several wake-ups before the loop reads it count as one;
  // that suffices because run_jobs() empties the whole queue.
  void wake() const {
    std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }

  Status setup(bool watch_changes) {
    xcb_connection_t* c = conn.get();
    a.clipboard = conn.atom("CLIPBOARD");
    a.targets = conn.atom("TARGETS");
    a.timestamp = conn.atom("TIMESTAMP");
    a.utf8 = conn.atom("UTF8_STRING");
    a.text_plain_utf8 = conn.atom("text/plain;charset=utf-8");
    a.text = conn.atom("TEXT");
    a.html = conn.atom("text/html");
    a.incr = conn.atom("INCR");
    a.compound = conn.atom("COMPOUND_TEXT");
    a.transfer = conn.atom("_VELMORA_CLIPBOARD");
    a.stamp_prop = conn.atom("_VELMORA_TIMESTAMP");
    if (conn.broken() || !a.clipboard) return fail("the X server did not answer");

    win = xcb_generate_id(c);
    const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    // An input-only window that is not mapped, so nothing shows on screen. Its property-change
    // mask is essential: server_time() and the INCR loop in convert() both wait for those events
    // on it.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, conn.root(), -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, mask);

    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (watch_changes && ext && ext->present) {
      // XFixes expects a client to negotiate the version before it sends other requests of the
      // extension.
      x11::Reply<xcb_xfixes_query_version_reply_t> v(xcb_xfixes_query_version_reply(
          c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
          nullptr));
      if (v && v->major_version >= 1) {
        // Besides a new owner, this covers an owner whose window is destroyed or whose client
        // closes, since the cached value is out of date then too.
        xcb_xfixes_select_selection_input(
            c, win, a.clipboard,
            XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        xfixes_event = ext->first_event;
      }
    }
    xcb_flush(c);
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) return fail("eventfd failed");
    return {};
  }

  // Runs `fn` on the host's thread and waits for its result.
  template <class R>
  Result<R> call(std::function<Result<R>()> fn) {
    // std::function needs a copyable callable and packaged_task can only be moved, hence the
    // shared pointer. It also keeps the task alive in the queue after a caller has timed out. Do
    // not use call() from the host's own thread, such as in a subscriber's callback: the job could
    // not start while that thread waits for it.
    auto task = std::make_shared<std::packaged_task<Result<R>()>>(std::move(fn));
    auto fut = task->get_future();
    {
      std::lock_guard lock(m);
      if (stopping) return fail("the clipboard host has stopped");
      jobs.push_back([task] { (*task)(); });
    }
    wake();
    if (fut.wait_for(kCallWait) != std::future_status::ready)
      return fail("the clipboard host did not answer");
    return fut.get();
  }

  // The host thread's loop: X events, callers' jobs, INCR time-outs.
  void run() {
    x11::name_thread("x-clipboard");
    for (;;) {
      {
        std::unique_lock lock(m);
        if (stopping) return;
      }
      drain_events();
      run_jobs();
      expire_outgoing();
      // A broken connection leaves nothing to poll but the eventfd. The thread stays to answer
      // queued jobs with failures until the Impl is destroyed.
      if (conn.broken()) {
        // Nothing more can be served; callers get failures from here on.
        fail_pending_jobs();
        std::unique_lock lock(m);
        if (stopping) return;
        lock.unlock();
        pollfd p{wake_fd, POLLIN, 0};
        poll(&p, 1, 1000);
        std::uint64_t n;
        (void)!::read(wake_fd, &n, sizeof n);
        continue;
      }
      pollfd fds[2] = {{xcb_get_file_descriptor(conn.get()), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      // Open transfers need regular expiry checks, hence 200 ms instead of 1000 ms. The eventfd is
      // emptied before the next pass takes jobs, so a job queued after that read raises a new
      // wake-up and is not missed.
      poll(fds, 2, outgoing.empty() ? 1000 : 200);
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        (void)!::read(wake_fd, &n, sizeof n);
      }
    }
  }

  // Each job is taken out under the lock but run without it, so callers can queue more while one
  // waits seconds for a clipboard owner. Jobs do not nest: wait_event() handles events, not jobs.
  void run_jobs() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(m);
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  // Running them is enough: on a broken connection read() fails at its first check and write()
  // gets no timestamp.
  void fail_pending_jobs() { run_jobs(); }

  void drain_events() {
    while (Event e{xcb_poll_for_event(conn.get())})
      handle(e.get());
  }

  // Waits for an event that `match` accepts, serving every other event meanwhile.
  template <class Match>
  Event wait_event(Match match, SteadyClock::time_point deadline) {
    // Queued events are looked at before the deadline, so an answer that has already arrived
    // counts even when time is up. A matching event goes to the caller and does not pass through
    // handle().
    for (;;) {
      while (Event e{xcb_poll_for_event(conn.get())}) {
        if (match(e.get())) return e;
        handle(e.get());
      }
      if (conn.broken()) return nullptr;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left <= 0ms) return nullptr;
      // Without the flush a buffered request might not have left yet, and its answer would be
      // waited for in vain.
      xcb_flush(conn.get());
      pollfd p{xcb_get_file_descriptor(conn.get()), POLLIN, 0};
      // Sleeps are cut to 100 ms so that xcb's own queue is looked at again regularly; events it
      // has already read from the socket no longer make the descriptor readable.
      poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    }
  }

  void handle(xcb_generic_event_t* e) {
    // The top bit marks events sent by another client with SendEvent and is masked off. X errors
    // have type 0 and match no branch, so an error about a requestor's vanished window is ignored.
    const std::uint8_t type = e->response_type & 0x7F;
    if (type == XCB_SELECTION_REQUEST) {
      serve(reinterpret_cast<xcb_selection_request_event_t*>(e));
    } else if (type == XCB_SELECTION_CLEAR) {
      auto* ev = reinterpret_cast<xcb_selection_clear_event_t*>(e);
      // Another program owns the selection now. Transfers already in `outgoing` carry their own
      // data and go on.
      if (ev->selection == a.clipboard) owned.reset();
    } else if (type == XCB_PROPERTY_NOTIFY) {
      auto* ev = reinterpret_cast<xcb_property_notify_event_t*>(e);
      // Deleting the property is how a requestor signals that it has taken a piece. Deletions on
      // our own window arrive here too and find no transfer.
      if (ev->state == XCB_PROPERTY_DELETE) continue_outgoing(ev->window, ev->atom);
    } else if (xfixes_event && type == xfixes_event + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* ev = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e);
      if (ev->selection != a.clipboard) return;
      ++generation;
      cache.reset();
      // Our own takeover also counts as a change and drops the cache, but subscribers are told
      // only of others. An owner of none, after a client has closed, is reported as well.
      if (ev->owner != win) subscribers->notify();
    }
  }

  // A server timestamp: the time of a property change on our own window.
  std::optional<xcb_timestamp_t> server_time() {
    // Appending zero bytes leaves the property's content alone, yet the server still reports a
    // change stamped with its time.
    xcb_change_property(conn.get(), XCB_PROP_MODE_APPEND, win, a.stamp_prop, XCB_ATOM_STRING, 8, 0,
                        nullptr);
    Event e = wait_event(
        [&](xcb_generic_event_t* ev) {
          if ((ev->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
          return p->window == win && p->atom == a.stamp_prop;
        },
        SteadyClock::now() + kReplyWait);
    if (!e) return std::nullopt;
    return reinterpret_cast<xcb_property_notify_event_t*>(e.get())->time;
  }

  // Takes the selection at a real server time, so that serve() can compare requests with it.
  // SetSelectionOwner has no reply and the server ignores an outdated time, so the owner is asked
  // for afterwards and `owned` changes only once that is confirmed. Requests arriving in between
  // stay queued until the new value is in place.
  Status write(const ClipboardValue& v) {
    auto t = server_time();
    if (!t) return fail("no timestamp from the X server");
    xcb_connection_t* c = conn.get();
    xcb_set_selection_owner(c, win, a.clipboard, *t);
    x11::Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, a.clipboard), nullptr));
    if (!r || r->owner != win) return fail("cannot own the clipboard");
    owned = v;
    // An empty HTML form is dropped so that it is not offered in TARGETS.
    if (owned->html && owned->html->empty()) owned->html.reset();
    owned_since = *t;
    return {};
  }

  // A notification with property None is the selection protocol's way to say that the conversion
  // failed.
  void refuse(const xcb_selection_request_event_t* req) { send_notify(req, XCB_NONE); }

  void send_notify(const xcb_selection_request_event_t* req, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req->time;
    n.requestor = req->requestor;
    n.selection = req->selection;
    n.target = req->target;
    n.property = property;
    // With an empty event mask the server delivers the event to the client that created the
    // requestor's window.
    xcb_send_event(conn.get(), 0, req->requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&n));
    xcb_flush(conn.get());
  }

  void serve(const xcb_selection_request_event_t* req) {
    xcb_connection_t* c = conn.get();
    // Old clients may leave the property out; the convention is then to use the target atom as its
    // name.
    const xcb_atom_t prop = req->property ? req->property : req->target;
    // A dated request from before our ownership was meant for the previous owner. With owned_since
    // at 5000, a request at 4000 is refused and one at 6000 answered; CurrentTime carries no date
    // and passes.
    if (req->selection != a.clipboard || req->owner != win || !owned ||
        (req->time != XCB_CURRENT_TIME && req->time < owned_since))
      return refuse(req);
    const xcb_atom_t t = req->target;
    if (t == a.targets) {
      std::vector<xcb_atom_t> list = {a.targets, a.timestamp, a.utf8, a.text_plain_utf8, a.text};
      if (owned->html) list.push_back(a.html);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, prop, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
      return send_notify(req, prop);
    }
    if (t == a.timestamp) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, prop, XCB_ATOM_INTEGER, 32, 1,
                          &owned_since);
      return send_notify(req, prop);
    }
    std::shared_ptr<const std::string> data;
    xcb_atom_t type = t;
    if (t == a.utf8 || t == a.text || t == a.text_plain_utf8) {
      data = std::make_shared<const std::string>(owned->text);
      // TEXT lets the owner choose the encoding, so the reply must name the actual type. The other
      // targets are answered under their own atom.
      if (t == a.text) type = a.utf8;
    } else if (t == a.html && owned->html) {
      data = std::make_shared<const std::string>(*owned->html);
    } else {
      return refuse(req);
    }
    // A value of exactly 262144 bytes still goes out whole; one byte more starts an INCR transfer.
    if (data->size() <= kIncrChunk) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, prop, type, 8,
                          static_cast<std::uint32_t>(data->size()), data->data());
      return send_notify(req, prop);
    }
    // Property events must be selected on the requestor's window before the INCR marker is written
    // there, or its deletion, which asks for the first piece, could go unseen.
    const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_change_window_attributes(c, req->requestor, XCB_CW_EVENT_MASK, mask);
    const std::uint32_t size = static_cast<std::uint32_t>(data->size());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, prop, a.incr, 32, 1, &size);
    outgoing.push_back({req->requestor, prop, type, std::move(data), 0, SteadyClock::now()});
    send_notify(req, prop);
  }

  void continue_outgoing(xcb_window_t w, xcb_atom_t prop) {
    auto it = std::ranges::find_if(
        outgoing, [&](const Outgoing& o) { return o.requestor == w && o.property == prop; });
    if (it == outgoing.end()) return;
    // A value of 600000 bytes goes out as 262144, 262144 and 75712 bytes, then as an empty piece
    // that marks the end. The transfer is finished when that empty piece is written, so the
    // requestor's deletion of it finds no entry.
    const std::size_t n = std::min(kIncrChunk, it->data->size() - it->offset);
    xcb_change_property(conn.get(), XCB_PROP_MODE_REPLACE, w, prop, it->type, 8,
                        static_cast<std::uint32_t>(n), it->data->data() + it->offset);
    it->offset += n;
    it->last = SteadyClock::now();
    if (n == 0) finish_outgoing(it);
    xcb_flush(conn.get());
  }

  void finish_outgoing(std::list<Outgoing>::iterator it) {
    const xcb_window_t w = it->requestor;
    outgoing.erase(it);
    // The event mask belongs to the window, not to one transfer, so it is cleared only when no
    // other transfer to the same requestor remains.
    if (std::ranges::none_of(outgoing, [&](const Outgoing& o) { return o.requestor == w; })) {
      const std::uint32_t none[] = {XCB_EVENT_MASK_NO_EVENT};
      xcb_change_window_attributes(conn.get(), w, XCB_CW_EVENT_MASK, none);
    }
  }

  void expire_outgoing() {
    const auto now = SteadyClock::now();
    for (auto it = outgoing.begin(); it != outgoing.end();) {
      // Taken first because finish_outgoing() erases the current element; a list keeps its other
      // iterators valid.
      auto next = std::next(it);
      if (now - it->last > kIncrIdle) {
        log::debug(kTarget, "clipboard transfer to window {} given up", it->requestor);
        finish_outgoing(it);
      }
      it = next;
    }
  }

  // A conversion of the clipboard to `target`: its type and bytes, or none when the owner
  // refused it.
  Result<std::optional<std::pair<xcb_atom_t, std::string>>> convert(xcb_atom_t target) {
    xcb_connection_t* c = conn.get();
    // Clears what an earlier, abandoned conversion may have left, so that it cannot be read as
    // this answer.
    xcb_delete_property(c, win, a.transfer);
    xcb_convert_selection(c, win, a.clipboard, target, a.transfer, XCB_CURRENT_TIME);
    xcb_flush(c);
    Event e = wait_event(
        [&](xcb_generic_event_t* ev) {
          if ((ev->response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
          auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
          // Comparing the target keeps a late answer to an earlier, timed-out conversion to a
          // different target from being taken for this one.
          return n->requestor == win && n->selection == a.clipboard && n->target == target;
        },
        SteadyClock::now() + kReplyWait);
    if (!e) {
      if (conn.broken()) return fail("the X connection was lost");
      return fail("the clipboard owner did not answer");
    }
    // A refusal is a success without a value, which lets read() try another target; an error makes
    // it give up on the text.
    if (reinterpret_cast<xcb_selection_notify_event_t*>(e.get())->property == XCB_NONE)
      return std::nullopt;
    auto first = take_property();
    if (!first) return std::unexpected(std::move(first.error()));
    // Reading the INCR marker has also deleted it, and that deletion tells the owner to send the
    // first piece.
    if (first->first != a.incr) return first;
    // INCR: every new value of the property is the next piece; an empty one ends it.
    std::string all;
    for (;;) {
      Event n = wait_event(
          [&](xcb_generic_event_t* ev) {
            if ((ev->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
            auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
            // Our own deletions raise events on the same property, so only new values count. The
            // event for the marker itself came before the SelectionNotify and was consumed during
            // the first wait.
            return p->window == win && p->atom == a.transfer && p->state == XCB_PROPERTY_NEW_VALUE;
          },
          SteadyClock::now() + kReplyWait);
      if (!n) return fail("the clipboard owner stopped sending");
      auto piece = take_property();
      if (!piece) return std::unexpected(std::move(piece.error()));
      if (piece->second.empty()) return std::pair{piece->first, std::move(all)};
      if (all.size() + piece->second.size() > kMaxRead)
        return fail("the clipboard value is larger than {} bytes", kMaxRead);
      all += piece->second;
    }
  }

  // Reads and deletes our transfer property.
  Result<std::pair<xcb_atom_t, std::string>> take_property() {
    xcb_connection_t* c = conn.get();
    // The read length is in units of four bytes: 67108864 / 4 = 16777216. The server deletes the
    // property only when it was read to the end, so an oversized one stays until the next
    // convert() removes it.
    x11::Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c,
                               xcb_get_property(c, 1, win, a.transfer, XCB_ATOM_ANY, 0,
                                                static_cast<std::uint32_t>(kMaxRead / 4)),
                               nullptr));
    if (!r) return fail("cannot read the clipboard transfer");
    if (r->bytes_after) return fail("the clipboard value is larger than {} bytes", kMaxRead);
    return std::pair{r->type, std::string(x11::property_bytes(r.get()))};
  }

  Result<Content> read() {
    xcb_connection_t* c = conn.get();
    if (conn.broken()) return fail("the X connection was lost");
    x11::Reply<xcb_get_selection_owner_reply_t> own(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, a.clipboard), nullptr));
    if (!own) return fail("cannot ask for the clipboard owner");
    // Our own value is answered from memory: converting from ourselves would wait on ourselves.
    if (own->owner == win && owned) return Content{owned->text, owned->html};
    // No owner means an empty clipboard, which is a valid answer and not a failure.
    if (own->owner == XCB_NONE) return Content{};
    // Used only with XFixes, because without its events nothing would clear an outdated value.
    if (xfixes_event && cache) return *cache;
    // The conversions below handle events while they wait, so the selection can change hands
    // halfway through.
    const std::uint64_t gen = generation;

    auto targets = convert(a.targets);
    if (!targets) return std::unexpected(std::move(targets.error()));
    std::vector<xcb_atom_t> listed;
    if (*targets && (*targets)->first == XCB_ATOM_ATOM) {
      const std::string& b = (*targets)->second;
      // Four bytes per atom; an incomplete one at the end is cut off by the division. An answer to
      // TARGETS of another type leaves the list empty, and then no text is asked for.
      listed.resize(b.size() / 4);
      std::memcpy(listed.data(), b.data(), listed.size() * 4);
    }
    auto has = [&](xcb_atom_t t) { return std::ranges::find(listed, t) != listed.end(); };
    Content out;
    // Owners without TARGETS are asked for UTF-8 text directly.
    std::vector<xcb_atom_t> text_targets;
    // In order of preference, UTF-8 forms first. When TARGETS was refused all four are added and
    // then cut to the first, UTF8_STRING.
    for (xcb_atom_t t : {a.utf8, a.text_plain_utf8, xcb_atom_t{XCB_ATOM_STRING}, a.compound})
      if (!*targets || has(t)) text_targets.push_back(t);
    if (!*targets) text_targets.resize(1);
    for (xcb_atom_t t : text_targets) {
      auto got = convert(t);
      if (!got) return std::unexpected(std::move(got.error()));
      // A refused target passes to the next, whereas an error ends the read, so a silent owner is
      // not waited for again with each encoding.
      if (!*got) continue;
      auto& [type, bytes] = **got;
      // Decoding follows the type the owner delivered, which may differ from the target asked for.
      if (type == XCB_ATOM_STRING)
        out.text = x11::latin1_to_utf8(bytes);
      else if (type == a.compound)
        out.text = x11::compound_text_to_utf8(bytes);
      else
        out.text = std::move(bytes);
      break;
    }
    if (out.text && has(a.html)) {
      // HTML is an extra here: if its conversion fails, the text already obtained is still
      // returned.
      auto got = convert(a.html);
      // An owner that answers every target with its one value is not taken for HTML.
      if (got && *got && (*got)->first == a.html && !(*got)->second.empty())
        out.html = x11::html_to_utf8(std::move((*got)->second));
    }
    // A change during the read makes the result possibly a mix of two values, so it is returned
    // but not kept.
    if (xfixes_event && gen == generation) cache = out;
    return out;
  }
};

ClipboardHost::ClipboardHost(std::string display, bool watch_changes)
    : display_(std::move(display)),
      watch_changes_(watch_changes),
      subscribers_(std::make_shared<Subscribers>()) {}

ClipboardHost::~ClipboardHost() = default;

Result<std::shared_ptr<ClipboardHost>> ClipboardHost::open(const std::string& display,
                                                           bool watch_changes) {
  // The constructor is private, which rules out make_shared. The host comes first because
  // Impl::start() needs its subscriber table.
  std::shared_ptr<ClipboardHost> host(new ClipboardHost(display, watch_changes));
  auto impl = Impl::start(display, watch_changes, host->subscribers_);
  if (!impl) return std::unexpected(std::move(impl.error()));
  host->impl_ = std::move(*impl);
  return host;
}

// The lock is held while reconnecting, so concurrent callers wait and share one new connection. If
// that fails, the broken Impl stays in place and the next call tries again. The new Impl starts
// without an owned value.
Result<std::shared_ptr<ClipboardHost::Impl>> ClipboardHost::current() {
  // Declared before the lock so that it is destroyed after the unlock: dropping the old Impl joins
  // its thread, and other callers need not wait for that.
  std::shared_ptr<Impl> old;
  std::lock_guard lock(m_);
  if (!impl_->conn.broken()) return impl_;
  auto fresh = Impl::start(display_, watch_changes_, subscribers_);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  log::info(kTarget, "clipboard connection to the X display made again");
  old = std::exchange(impl_, std::move(*fresh));
  return impl_;
}

Result<ClipboardHost::Content> ClipboardHost::read() {
  auto impl = current();
  if (!impl) return std::unexpected(std::move(impl.error()));
  // The local shared pointer keeps the Impl alive during the call. The job holds a raw one, so the
  // host's thread cannot end up releasing the last reference and joining itself.
  return (*impl)->call<Content>([i = impl->get()] { return i->read(); });
}

Status ClipboardHost::write(const ClipboardValue& value) {
  auto impl = current();
  if (!impl) return std::unexpected(std::move(impl.error()));
  // The value is captured by copy because the job can outlast a caller that timed out. The
  // monostate stands for a success that carries no value.
  auto r = (*impl)->call<std::monostate>([i = impl->get(), value]() -> Result<std::monostate> {
    if (auto w = i->write(value); !w) return std::unexpected(std::move(w.error()));
    return std::monostate{};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::uint64_t ClipboardHost::subscribe(std::function<void()> changed) {
  std::lock_guard lock(subscribers_->m);
  // Ids start at 1 and are not reused after unsubscribe().
  std::uint64_t id = subscribers_->next++;
  subscribers_->fns.emplace(id, std::move(changed));
  return id;
}

void ClipboardHost::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(subscribers_->m);
  // An unknown id has no effect. A notification already under way works on its copy and may still
  // call the removed function.
  subscribers_->fns.erase(id);
}

bool ClipboardHost::reports_changes() const noexcept {
  return impl_->xfixes_event != 0;
}

}  // namespace velmora::desktop
