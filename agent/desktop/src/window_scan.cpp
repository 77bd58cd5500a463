// The window scan of the financial-window guard on X11.
#include <algorithm>
#include <vector>

#include "agent/desktop/fin_guard.hpp"
#include "agent/desktop/src/text_property.hpp"
#include "agent/desktop/src/xcb.hpp"

namespace velmora::desktop {
namespace {

constexpr std::uint32_t kTitleWords = 4096;  // titles up to 16 KiB
constexpr std::uint32_t kIconicState = 3;
constexpr int kClientSearchDepth = 4;

struct Atoms {
  xcb_atom_t stacking, net_wm_name, utf8, wm_state, net_wm_state, hidden, compound_text;
};

enum class Read { Ok, Gone, Failed };

// The reply of a property request; Gone when the window no longer exists.
Read take_property(xcb_connection_t* c, xcb_get_property_cookie_t cookie,
                   x11::Reply<xcb_get_property_reply_t>& out) {
  xcb_generic_error_t* err = nullptr;
  out.reset(xcb_get_property_reply(c, cookie, &err));
  x11::Reply<xcb_generic_error_t> e(err);
  if (out) return Read::Ok;
  return x11::error_code(err) == x11::kBadWindow ? Read::Gone : Read::Failed;
}

struct Probe {
  xcb_window_t window;
  xcb_get_window_attributes_cookie_t attrs;
  xcb_get_property_cookie_t net_name, wm_name, wm_state, net_state;
};

}  // namespace

struct WindowScanner::State {
  x11::Connection conn;
  Atoms atoms{};
};

WindowScanner::WindowScanner(std::string display) : display_(std::move(display)) {}
WindowScanner::~WindowScanner() = default;
WindowScanner::WindowScanner(WindowScanner&&) noexcept = default;
WindowScanner& WindowScanner::operator=(WindowScanner&&) noexcept = default;

FinScan WindowScanner::scan_windows() {
  if (!state_) {
    auto conn = x11::Connection::open(display_);
    if (!conn) return std::unexpected(std::move(conn.error()).context("window scan"));
    auto st = std::make_unique<State>(State{std::move(*conn), {}});
    const x11::Connection& x = st->conn;
    st->atoms = {x.atom("_NET_CLIENT_LIST_STACKING"),
                 x.atom("_NET_WM_NAME"),
                 x.atom("UTF8_STRING"),
                 x.atom("WM_STATE"),
                 x.atom("_NET_WM_STATE"),
                 x.atom("_NET_WM_STATE_HIDDEN"),
                 x.atom("COMPOUND_TEXT")};
    if (x.broken() || !st->atoms.utf8) return fail("window scan: the X server did not answer");
    state_ = std::move(st);
  }
  xcb_connection_t* c = state_->conn.get();
  // Events this connection never asked for (MappingNotify goes to every client) are dropped.
  while (x11::Reply<xcb_generic_event_t> e{xcb_poll_for_event(c)}) {
  }
  const Atoms& a = state_->atoms;
  const xcb_window_t root = state_->conn.root();
  auto lost = [this]() -> FinScan {
    state_.reset();
    return fail("window scan: the X connection was lost");
  };

  // Front to back: the window manager's stacking list, else the root's children.
  std::vector<xcb_window_t> clients;
  bool incomplete = false;
  x11::Reply<xcb_get_property_reply_t> stacking;
  if (take_property(c, xcb_get_property(c, 0, root, a.stacking, XCB_ATOM_WINDOW, 0, 1u << 16),
                    stacking) != Read::Ok) {
    if (state_->conn.broken()) return lost();
    return fail("window scan: cannot read the stacking list");
  }
  if (stacking->type == XCB_ATOM_WINDOW) {
    auto words = x11::property_words(stacking.get());
    clients.assign(words.rbegin(), words.rend());
  } else {
    x11::Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree) {
      if (state_->conn.broken()) return lost();
      return fail("window scan: cannot list the top-level windows");
    }
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    std::vector<xcb_window_t> tops(kids, kids + xcb_query_tree_children_length(tree.get()));
    std::reverse(tops.begin(), tops.end());
    std::vector<xcb_get_window_attributes_cookie_t> attr_cookies;
    std::vector<xcb_get_property_cookie_t> state_cookies;
    std::vector<xcb_query_tree_cookie_t> tree_cookies;
    for (xcb_window_t w : tops) {
      attr_cookies.push_back(xcb_get_window_attributes(c, w));
      state_cookies.push_back(xcb_get_property(c, 0, w, a.wm_state, a.wm_state, 0, 2));
      tree_cookies.push_back(xcb_query_tree(c, w));
    }
    // The client of a top-level window is the window below it that carries WM_STATE; without a
    // window manager nobody sets WM_STATE and the top-level window is its own client.
    auto find_client = [&](auto& self, xcb_window_t w, int depth) -> std::optional<xcb_window_t> {
      if (depth > kClientSearchDepth) return std::nullopt;
      x11::Reply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
      if (!t) return std::nullopt;
      const xcb_window_t* ch = xcb_query_tree_children(t.get());
      const int n = xcb_query_tree_children_length(t.get());
      for (int i = n - 1; i >= 0; --i) {
        x11::Reply<xcb_get_property_reply_t> p;
        if (take_property(c, xcb_get_property(c, 0, ch[i], a.wm_state, a.wm_state, 0, 2), p) ==
                Read::Ok &&
            p->type == a.wm_state)
          return ch[i];
      }
      for (int i = n - 1; i >= 0; --i)
        if (auto found = self(self, ch[i], depth + 1)) return found;
      return std::nullopt;
    };
    for (std::size_t i = 0; i < tops.size(); ++i) {
      xcb_generic_error_t* err = nullptr;
      x11::Reply<xcb_get_window_attributes_reply_t> attrs(
          xcb_get_window_attributes_reply(c, attr_cookies[i], &err));
      x11::Reply<xcb_generic_error_t> e(err);
      x11::Reply<xcb_get_property_reply_t> st;
      Read st_read = take_property(c, state_cookies[i], st);
      x11::Reply<xcb_query_tree_reply_t> below(xcb_query_tree_reply(c, tree_cookies[i], nullptr));
      if (!attrs) {
        if (x11::error_code(err) != x11::kBadWindow) incomplete = true;
        continue;
      }
      // Nothing inside an override-redirect or unmapped top-level window can be visible.
      if (attrs->override_redirect || attrs->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      if (st_read == Read::Ok && st->type == a.wm_state) {
        clients.push_back(tops[i]);
      } else if (!below || xcb_query_tree_children_length(below.get()) == 0) {
        clients.push_back(tops[i]);
      } else if (auto client = find_client(find_client, tops[i], 1)) {
        clients.push_back(*client);
      } else {
        clients.push_back(tops[i]);
      }
    }
  }
  if (state_->conn.broken()) return lost();

  std::vector<Probe> probes;
  probes.reserve(clients.size());
  for (xcb_window_t w : clients) {
    probes.push_back({w, xcb_get_window_attributes(c, w),
                      xcb_get_property(c, 0, w, a.net_wm_name, a.utf8, 0, kTitleWords),
                      xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, kTitleWords),
                      xcb_get_property(c, 0, w, a.wm_state, a.wm_state, 0, 2),
                      xcb_get_property(c, 0, w, a.net_wm_state, XCB_ATOM_ATOM, 0, 64)});
  }
  auto discard_from = [&](std::size_t i) {
    for (; i < probes.size(); ++i) {
      const Probe& p = probes[i];
      for (unsigned seq : {p.attrs.sequence, p.net_name.sequence, p.wm_name.sequence,
                           p.wm_state.sequence, p.net_state.sequence})
        xcb_discard_reply(c, seq);
    }
  };

  for (std::size_t i = 0; i < probes.size(); ++i) {
    const Probe& p = probes[i];
    xcb_generic_error_t* err = nullptr;
    x11::Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c, p.attrs, &err));
    x11::Reply<xcb_generic_error_t> attr_err(err);
    x11::Reply<xcb_get_property_reply_t> net_name, wm_name, wm_state, net_state;
    Read reads[] = {take_property(c, p.net_name, net_name), take_property(c, p.wm_name, wm_name),
                    take_property(c, p.wm_state, wm_state),
                    take_property(c, p.net_state, net_state)};
    if (!attrs) {
      if (state_->conn.broken()) return lost();
      if (x11::error_code(err) != x11::kBadWindow) incomplete = true;
      continue;
    }
    if (std::ranges::any_of(reads, [](Read r) { return r == Read::Gone; })) continue;
    if (std::ranges::any_of(reads, [](Read r) { return r == Read::Failed; })) {
      if (state_->conn.broken()) return lost();
      incomplete = true;
      continue;
    }
    if (attrs->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    auto state_words = x11::property_words(wm_state.get());
    if (!state_words.empty() && state_words[0] == kIconicState) continue;
    auto net_states = x11::property_words(net_state.get());
    if (a.hidden && std::ranges::find(net_states, a.hidden) != net_states.end()) continue;

    std::string title;
    if (net_name->type == a.utf8 && net_name->format == 8) {
      title = x11::property_bytes(net_name.get());
    } else if (wm_name->format == 8) {
      std::string_view bytes = x11::property_bytes(wm_name.get());
      if (wm_name->type == a.utf8)
        title = bytes;
      else if (wm_name->type == a.compound_text)
        title = x11::compound_text_to_utf8(bytes);
      else if (wm_name->type == XCB_ATOM_STRING)
        title = x11::latin1_to_utf8(bytes);
    }
    if (title.empty()) continue;
    if (auto cat = classify_title(title)) {
      discard_from(i + 1);
      return *cat;
    }
  }
  if (state_->conn.broken()) return lost();
  if (incomplete) return fail("window scan partial: some windows could not be read");
  return std::nullopt;
}

}  // namespace velmora::desktop
