// Moves what a facility thread offers on its own queue to a queue of the session, converted on
// the way, without a thread of its own: the source queue's watcher does it on the sending thread.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "runtime/channel.hpp"

namespace velmora::facilities {

// Items the session's queue has no room for are dropped. When either side closes, the other is
// closed too and the link is let go.
template <class A, class B, class Convert>
void forward(runtime::Receiver<A> from, runtime::Sender<B> to, Convert convert) {
  struct Link {
    Link(runtime::Receiver<A> r, runtime::Sender<B> t, Convert c)
        : rx(std::move(r)), tx(std::move(t)), convert(std::move(c)) {}
    std::mutex m;
    runtime::Receiver<A> rx;
    runtime::Sender<B> tx;
    Convert convert;
    bool done = false;

    void drain() {
      std::lock_guard lock(m);
      if (done) return;
      for (;;) {
        auto item = rx.try_recv();
        if (!item) {
          if (item.error() == runtime::RecvError::Empty) return;
          break;
        }
        auto sent = tx.try_send(convert(std::move(*item)));
        if (!sent && sent.error() == runtime::SendError::Closed) break;
      }
      // Either side ended: the watcher (which holds this link) goes with the queues.
      done = true;
      rx.unwatch();
      rx.close();
      tx = runtime::Sender<B>();
    }
  };
  auto link = std::make_shared<Link>(std::move(from), std::move(to), std::move(convert));
  link->rx.watch([link] { link->drain(); });
  link->drain();
}

}  // namespace velmora::facilities
