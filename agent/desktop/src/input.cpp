/*
 * Replays remote pointer, button, wheel, key and text events on an X server through the XTEST
 * extension. A thread takes events from a channel, hands them to an Injector and sends the pointer
 * position back when it has changed. Text is typed in batches: start_text types the first,
 * text_due tells when to go on, and type_more types the next or unbinds the borrowed keycodes.
 * Injector::State remembers pressed keys and buttons so that they can be released at the end. It
 * has no lock, so one injector must be used from one thread at a time.
 */
#include "agent/desktop/input.hpp"

#include <xcb/xtest.h>
// xkb.h names a member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "agent/desktop/src/blocking_recv.hpp"
#include "agent/desktop/src/spare_keys.hpp"
#include "agent/desktop/src/xcb.hpp"
#include "base/utf8.hpp"
#include "platform/log.hpp"
#include "protocol/keymap.hpp"

namespace velmora::desktop {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "agent::input";
// Also sets how often the pointer position is read while no event comes: about 30 times a second.
constexpr auto kEventWait = std::chrono::milliseconds(33);
// X forms the keysym of a Unicode character by adding this to its code point: U+AC00 becomes
// 0x100AC00.
constexpr std::uint32_t kUnicodeKeysym = 0x1000000;
constexpr std::uint32_t kReturnKeysym = 0xFF0D;
constexpr std::uint32_t kTabKeysym = 0xFF09;

// The evdev code of a set-1 scan code: the plain rows keep their number.
std::optional<std::uint16_t> evdev_code(protocol::ScanCode sc) {
  if (!sc.extended) return sc.code;
  switch (sc.code) {
    case 0x1C:
      return 96;  // keypad Enter
    case 0x1D:
      return 97;  // right Control
    case 0x35:
      return 98;  // keypad Divide
    case 0x37:
      return 99;  // Print Screen
    case 0x38:
      return 100;  // right Alt
    case 0x47:
      return 102;  // Home
    case 0x48:
      return 103;  // Up
    case 0x49:
      return 104;  // Page Up
    case 0x4B:
      return 105;  // Left
    case 0x4D:
      return 106;  // Right
    case 0x4F:
      return 107;  // End
    case 0x50:
      return 108;  // Down
    case 0x51:
      return 109;  // Page Down
    case 0x52:
      return 110;  // Insert
    case 0x53:
      return 111;  // Delete
    case 0x5B:
      return 125;  // left Meta
    case 0x5C:
      return 126;  // right Meta
    case 0x5D:
      return 127;  // Menu
    // resolve_keys leaves out a key without an evdev code, so inject later finds no keycode for it
    // and drops the event.
    default:
      return std::nullopt;
  }
}

// The XKB key name of an evdev code, as the evdev keycodes name them.
std::string_view xkb_key_name(std::uint16_t evdev) {
  // Built at compile time. Numbers not set here keep an empty name; resolve_keys finds no match
  // for that and falls back to the number plus 8.
  static constexpr std::array<std::string_view, 128> kNames = [] {
    std::array<std::string_view, 128> n{};
    n[1] = "ESC";
    constexpr std::string_view ae[] = {"AE01", "AE02", "AE03", "AE04", "AE05", "AE06",
                                       "AE07", "AE08", "AE09", "AE10", "AE11", "AE12"};
    // The rows are consecutive in evdev: AE01 is 2 and AE12 is 13.
    for (int i = 0; i < 12; ++i)
      n[2 + i] = ae[i];
    n[14] = "BKSP";
    n[15] = "TAB";
    constexpr std::string_view ad[] = {"AD01", "AD02", "AD03", "AD04", "AD05", "AD06",
                                       "AD07", "AD08", "AD09", "AD10", "AD11", "AD12"};
    for (int i = 0; i < 12; ++i)
      n[16 + i] = ad[i];
    n[28] = "RTRN";
    n[29] = "LCTL";
    constexpr std::string_view ac[] = {"AC01", "AC02", "AC03", "AC04", "AC05", "AC06",
                                       "AC07", "AC08", "AC09", "AC10", "AC11"};
    for (int i = 0; i < 11; ++i)
      n[30 + i] = ac[i];
    n[41] = "TLDE";
    n[42] = "LFSH";
    n[43] = "BKSL";
    constexpr std::string_view ab[] = {"AB01", "AB02", "AB03", "AB04", "AB05",
                                       "AB06", "AB07", "AB08", "AB09", "AB10"};
    for (int i = 0; i < 10; ++i)
      n[44 + i] = ab[i];
    n[54] = "RTSH";
    n[55] = "KPMU";
    n[56] = "LALT";
    n[57] = "SPCE";
    n[58] = "CAPS";
    constexpr std::string_view fk[] = {"FK01", "FK02", "FK03", "FK04", "FK05",
                                       "FK06", "FK07", "FK08", "FK09", "FK10"};
    for (int i = 0; i < 10; ++i)
      n[59 + i] = fk[i];
    n[69] = "NMLK";
    n[70] = "SCLK";
    n[71] = "KP7";
    n[72] = "KP8";
    n[73] = "KP9";
    n[74] = "KPSU";
    n[75] = "KP4";
    n[76] = "KP5";
    n[77] = "KP6";
    n[78] = "KPAD";
    n[79] = "KP1";
    n[80] = "KP2";
    n[81] = "KP3";
    n[82] = "KP0";
    n[83] = "KPDL";
    n[87] = "FK11";
    n[88] = "FK12";
    n[96] = "KPEN";
    n[97] = "RCTL";
    n[98] = "KPDV";
    n[99] = "PRSC";
    n[100] = "RALT";
    n[102] = "HOME";
    n[103] = "UP";
    n[104] = "PGUP";
    n[105] = "LEFT";
    n[106] = "RGHT";
    n[107] = "END";
    n[108] = "DOWN";
    n[109] = "PGDN";
    n[110] = "INS";
    n[111] = "DELE";
    n[125] = "LWIN";
    n[126] = "RWIN";
    n[127] = "COMP";
    return n;
  }();
  // The bounds check matters because a plain scan code is passed on unchecked and may be 128 or
  // more.
  return evdev < kNames.size() ? kNames[evdev] : std::string_view{};
}

// X uses buttons 4 to 7 for the wheel, as inject does, so Back and Forward are 8 and 9.
std::uint8_t button_number(protocol::PointerButton b) {
  switch (b) {
    case protocol::PointerButton::Left:
      return 1;
    case protocol::PointerButton::Middle:
      return 2;
    case protocol::PointerButton::Right:
      return 3;
    case protocol::PointerButton::Back:
      return 8;
    case protocol::PointerButton::Forward:
      return 9;
  }
  return 1;
}

std::string_view button_name(protocol::PointerButton b) {
  switch (b) {
    case protocol::PointerButton::Left:
      return "Left";
    case protocol::PointerButton::Middle:
      return "Middle";
    case protocol::PointerButton::Right:
      return "Right";
    case protocol::PointerButton::Back:
      return "Back";
    case protocol::PointerButton::Forward:
      return "Forward";
  }
  return "Left";
}

// X coordinates have 16 bits. 40000 becomes 32767 here, where a bare cast would wrap it to -25536.
std::int16_t clamp16(std::int64_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, INT16_MIN, INT16_MAX));
}

}  // namespace

std::string dry_run_text(const InputEvent& e) {
  auto updown = [](bool down) { return down ? "down" : "up"; };
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, MouseAbs>)
          return fmt::format("dry-input: mouse_move abs {},{}", v.x, v.y);
        else if constexpr (std::is_same_v<T, MouseRel>)
          return fmt::format("dry-input: mouse_move rel {},{}", v.dx, v.dy);
        else if constexpr (std::is_same_v<T, Button>)
          return fmt::format("dry-input: mouse_button {} {}", button_name(v.button),
                             updown(v.down));
        else if constexpr (std::is_same_v<T, Wheel>)
          return fmt::format("dry-input: wheel dx={} dy={}", v.dx, v.dy);
        else if constexpr (std::is_same_v<T, Key>)
          return fmt::format("dry-input: key {} {}", v.code, updown(v.down));
        else if constexpr (std::is_same_v<T, Text>)
          return fmt::format("dry-input: text {}", v.text);
        else
          return "dry-input: cancel touch";
      },
      e);
}

// Everything one injector knows about its server: the connection, the keyboard tables, the text in
// progress and what is held down.
struct Injector::State {
  State(x11::Connection c, std::shared_ptr<Clock> k) : conn(std::move(c)), clock(std::move(k)) {}
  x11::Connection conn;
  std::shared_ptr<Clock> clock;
  std::map<std::string, std::uint8_t, std::less<>> keycodes;       // key name to X keycode
  std::map<std::uint32_t, std::pair<std::uint8_t, bool>> keysyms;  // keysym to (keycode, shift)
  // 0 means that no Shift key is known; layout_key then refuses characters that need it.
  std::uint8_t shift = 0;
  // Row width of the server's keyboard mapping, set by load_keyboard. bind_spares must send rows
  // of the same width.
  std::uint8_t keysyms_per_code = 0;
  SpareKeys spares;          // keycodes without symbols, bound for characters outside the layout
  std::u32string text_left;  // the text being typed, from text_at on
  std::size_t text_at = 0;
  // Cleared only after a successful reload, so a failed one is tried again with the next text.
  bool mapping_changed = false;
  std::set<std::uint8_t> held_keys;
  std::set<std::uint8_t> held_buttons;
  // Read once in open(); the bounds for relative moves.
  std::int32_t screen_w = 0, screen_h = 0;

  Status fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    // Uses the checked request and waits for the server's verdict, so a refusal is reported for
    // the very event that caused it.
    xcb_connection_t* c = conn.get();
    auto cookie =
        xcb_test_fake_input_checked(c, type, detail, XCB_CURRENT_TIME,
                                    type == XCB_MOTION_NOTIFY ? conn.root() : XCB_NONE, x, y, 0);
    x11::Reply<xcb_generic_error_t> err(xcb_request_check(c, cookie));
    // Tested before err: on a lost connection xcb_request_check returns null too, which would
    // otherwise pass for success.
    if (conn.broken()) return fail("the X connection was lost");
    if (err) return fail(fmt::format("the X server refused the event (error {})", err->error_code));
    return {};
  }

  Status key(std::uint8_t code, bool down) {
    auto r = fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code);
    // The set follows what the server accepted. A key whose release failed stays in it, and
    // release_all tries it again.
    if (r) {
      if (down)
        held_keys.insert(code);
      else
        held_keys.erase(code);
    }
    return r;
  }

  Status button(std::uint8_t number, bool down) {
    auto r = fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number);
    // Same rule as for keys. Wheel notches call fake() directly and are never recorded as held.
    if (r) {
      if (down)
        held_buttons.insert(number);
      else
        held_buttons.erase(number);
    }
    return r;
  }

  Status tap(std::uint8_t code) {
    // After a refused press nothing is down, so no release is sent.
    if (auto r = key(code, true); !r) return r;
    return key(code, false);
  }

  // Printable Latin-1 characters are their own keysyms ('A' is 0x41); the others get the Unicode
  // prefix, so U+D55C gives 0x100D55C.
  static std::uint32_t keysym_of(char32_t cp) {
    if (cp == U'\n' || cp == U'\r') return kReturnKeysym;
    if (cp == U'\t') return kTabKeysym;
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF))
      return static_cast<std::uint32_t>(cp);
    return kUnicodeKeysym | static_cast<std::uint32_t>(cp);
  }

  // The layout key of a keysym: (keycode, shifted), when it can be typed with the layout.
  std::optional<std::pair<std::uint8_t, bool>> layout_key(std::uint32_t ks) const {
    auto it = keysyms.find(ks);
    // A layout may list a Latin-1 character under its Unicode keysym, so 0xE9 is also looked up as
    // 0x10000E9.
    if (it == keysyms.end() && ks < 0x100) it = keysyms.find(kUnicodeKeysym | ks);
    // A shifted key without a known Shift counts as missing, which sends the character to a spare
    // keycode instead.
    if (it == keysyms.end() || (it->second.second && !shift)) return std::nullopt;
    return it->second;
  }

  // Rebinds the spares of `indexes` to their keysyms, one request per run of adjacent keycodes.
  Status bind_spares(std::vector<std::size_t> indexes) {
    // The run search below only compares neighbours, so the list must be in keycode order.
    std::ranges::sort(indexes, {}, [&](std::size_t i) { return spares[i].code; });
    xcb_connection_t* c = conn.get();
    std::vector<xcb_void_cookie_t> cookies;
    for (std::size_t i = 0; i < indexes.size();) {
      std::size_t j = i + 1;
      // Keycodes 250, 251 and 253 give two requests, one for two codes and one for a single code.
      while (j < indexes.size() && spares[indexes[j]].code == spares[indexes[j - 1]].code + 1)
        ++j;
      std::vector<xcb_keysym_t> syms;
      for (std::size_t k = i; k < j; ++k)
        syms.insert(syms.end(), keysyms_per_code, spares[indexes[k]].keysym);
      cookies.push_back(xcb_change_keyboard_mapping_checked(c, static_cast<std::uint8_t>(j - i),
                                                            spares[indexes[i]].code,
                                                            keysyms_per_code, syms.data()));
      i = j;
    }
    bool refused = false;
    // All requests are sent before the first wait. Each cookie is checked even after a refusal,
    // and on return the server has handled the new mapping, so presses may follow.
    for (xcb_void_cookie_t cookie : cookies) {
      x11::Reply<xcb_generic_error_t> err(xcb_request_check(c, cookie));
      refused = refused || err;
    }
    if (refused || conn.broken()) return fail("cannot rebind a spare keycode");
    return {};
  }

  // Types what can be typed of the text without rebinding a spare still held: the layout's
  // keys, spares that hold the character already, and free spares, rebound in one go before the
  // presses.
  Status type_batch() {
    const auto now = clock->now();
    // The batch is planned first and pressed afterwards, because all rebinding must be done before
    // the first key goes down.
    std::vector<std::pair<std::uint8_t, bool>> presses;  // (keycode, shifted)
    std::vector<std::size_t> rebound, used;
    std::size_t i = text_at;
    Status refused;
    for (; i < text_left.size(); ++i) {
      const std::uint32_t ks = keysym_of(text_left[i]);
      if (auto key = layout_key(ks)) {
        presses.push_back(*key);
        continue;
      }
      if (spares.empty()) {
        // Kept aside and not returned, so the characters before this one are still typed. With no
        // spares, "ab한" on a layout without 한 types "ab", then reports the error and drops the
        // rest.
        refused = fail("no spare keycode for U+{:04X}", static_cast<std::uint32_t>(text_left[i]));
        break;
      }
      auto pick = spares.take(ks, now);
      // i stays on this character, and the next batch starts with it.
      if (!pick) break;  // every spare is still held
      if (pick->rebound) rebound.push_back(pick->index);
      // A character that occurs twice in a batch uses the same spare; it is listed once but
      // pressed twice.
      if (std::ranges::find(used, pick->index) == used.end()) used.push_back(pick->index);
      presses.emplace_back(spares[pick->index].code, false);
    }
    // Moved on before anything is pressed. A later failure drops the text, so no part of it is
    // typed twice.
    text_at = i;
    Status result = rebound.empty() ? Status{} : bind_spares(rebound);
    for (std::size_t k = 0; result && k < presses.size(); ++k) {
      auto [code, shifted] = presses[k];
      if (shifted) {
        result = key(shift, true);
        if (result) result = tap(code);
        // Shift is released even when the tap failed, or it would stay down for what follows. The
        // first error is the one kept.
        if (auto up = key(shift, false); result) result = up;
      } else {
        result = tap(code);
      }
    }
    // Read after the last press, so the hold time of the spares starts when the whole batch has
    // been sent.
    const auto pressed = clock->now();
    for (std::size_t index : used)
      spares.pressed(index, pressed);
    if (result && !refused) result = std::move(refused);
    // An error or the end of the text empties the buffer; otherwise it stays for type_more.
    if (!result || text_at >= text_left.size()) {
      text_left.clear();
      text_at = 0;
    }
    return result;
  }

  // Unbinds every spare (the text is done and its presses have been read).
  Status unbind_spares() {
    auto bound = spares.unbind();
    return bound.empty() ? Status{} : bind_spares(std::move(bound));
  }

  // When typing goes on: the next batch, or unbinding the spares once none is held.
  std::optional<Clock::time_point> text_due() const {
    // While text is left this is the time the next spare becomes free, or at once if none is
    // given. Afterwards it is the time for unbinding, and no value means that nothing is left to
    // do.
    if (text_at < text_left.size()) return spares.next_free().value_or(clock->now());
    return spares.bindings_end();
  }

  Status type_more() {
    // Does not look at the clock: the caller is expected to have waited until text_due. Unbinding,
    // in contrast, checks the time itself.
    if (text_at < text_left.size()) return type_batch();
    if (auto due = text_due(); due && *due <= clock->now()) return unbind_spares();
    return {};
  }

  // Takes the events waiting on the connection; a keyboard MappingNotify means the layout may
  // have changed, unless it covers only our own spares.
  void drain_events() {
    while (x11::Reply<xcb_generic_event_t> e{xcb_poll_for_event(conn.get())}) {
      // The top bit marks events sent by another client and is not part of the type.
      if ((e->response_type & 0x7F) != XCB_MAPPING_NOTIFY) continue;
      auto* m = reinterpret_cast<xcb_mapping_notify_event_t*>(e.get());
      if (m->request != XCB_MAPPING_KEYBOARD) continue;
      // With spares 250 and 251, a notice for two codes from 250 is our own doing. Two codes from
      // 251 also touch 252 and count as a layout change.
      bool ours = m->count > 0;
      for (int k = 0; ours && k < m->count; ++k)
        ours = spares.contains(static_cast<std::uint8_t>(m->first_keycode + k));
      if (!ours) mapping_changed = true;
    }
  }

  Status start_text(std::string_view s) {
    drain_events();
    // The spares are unbound before the reload; otherwise load_keyboard would take their rows for
    // layout keys and not for empty ones. Only the symbol tables are rebuilt here: the keycodes
    // found by name stay as resolve_keys left them.
    if (mapping_changed) {
      (void)unbind_spares();
      keysyms.clear();
      spares = {};
      if (auto r = load_keyboard(); !r) return r;
      mapping_changed = false;
    }
    // Replaces whatever was still waiting, so callers that need the earlier text finished must
    // check text_pending first.
    text_left.clear();
    text_at = 0;
    for (std::size_t i = 0; i < s.size();) {
      const Utf8Scalar cp = decode_utf8(s, i);
      i += cp.size;
      text_left.push_back(cp.value);
    }
    return type_batch();
  }

  // The whole text, waiting between batches.
  Status text(std::string_view s) {
    // Blocks until the last character is typed and the spares are unbound, since text_due gives a
    // time until then.
    Status result = start_text(s);
    while (auto due = text_due()) {
      // The clock may be able to jump ahead by itself; the thread sleeps only when skip() returns
      // false.
      if (const auto wait = *due - clock->now();
          wait > Clock::duration::zero() && !clock->skip(wait))
        std::this_thread::sleep_for(wait);
      // The loop goes on after an error so that the spares still get unbound, and the first error
      // is returned.
      if (auto r = type_more(); !r && result) result = std::move(r);
    }
    return result;
  }

  Status load_keyboard() {
    xcb_connection_t* c = conn.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    const std::uint8_t min = setup->min_keycode, max = setup->max_keycode;
    x11::Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, min, static_cast<std::uint8_t>(max - min + 1)), nullptr));
    if (!map) return fail("cannot read the keyboard mapping");
    keysyms_per_code = map->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    std::vector<std::uint8_t> spare_codes;
    // Runs downwards, so the list of spares begins with the highest keycodes, and for a repeated
    // keysym the lower keycode overwrites the higher one.
    for (int code = max; code >= min; --code) {
      const xcb_keysym_t* row = syms + (code - min) * keysyms_per_code;
      // A keycode without a symbol at any level is free to be borrowed.
      if (std::all_of(row, row + keysyms_per_code, [](xcb_keysym_t k) { return k == 0; })) {
        spare_codes.push_back(static_cast<std::uint8_t>(code));
        continue;
      }
      // Only the plain and the Shift level are used, as layout_key can press nothing else. Level 0
      // is written last and wins within a key.
      for (int level = std::min<int>(keysyms_per_code, 2) - 1; level >= 0; --level)
        if (row[level]) keysyms[row[level]] = {static_cast<std::uint8_t>(code), level == 1};
    }
    spares = SpareKeys(std::move(spare_codes));
    // Lowest keycodes win for duplicated keysyms.
    for (int code = min; code <= max; ++code) {
      const xcb_keysym_t* row = syms + (code - min) * keysyms_per_code;
      for (int level = std::min<int>(keysyms_per_code, 2) - 1; level >= 0; --level) {
        if (!row[level]) continue;
        auto& slot = keysyms[row[level]];
        // An unshifted place beats a shifted one even on a higher keycode: a keysym at 20 with
        // Shift and at 30 without ends as (30, false).
        if (slot.first > code || (slot.second && level == 0))
          slot = {static_cast<std::uint8_t>(code), level == 1};
      }
    }
    return {};
  }

  // Key names to keycodes: by XKB key name where the server has XKB, else evdev + 8. The names
  // are read on a connection of their own: a client that uses XKB no longer gets the core
  // MappingNotify that tells the injector of layout changes.
  void resolve_keys(const std::string& display) {
    std::map<std::string, std::uint8_t, std::less<>> by_name;
    auto xkb_conn = x11::Connection::open(display);
    // If the second connection fails, c is null, the XKB steps are skipped and each key gets its
    // evdev number plus 8.
    xcb_connection_t* c = xkb_conn ? xkb_conn->get() : nullptr;
    x11::Reply<xcb_xkb_use_extension_reply_t> use(
        c == nullptr
            ? nullptr
            : xcb_xkb_use_extension_reply(
                  c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION),
                  nullptr));
    if (use && use->supported) {
      x11::Reply<xcb_xkb_get_names_reply_t> names(xcb_xkb_get_names_reply(
          c, xcb_xkb_get_names(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_NAME_DETAIL_KEY_NAMES),
          nullptr));
      if (names) {
        xcb_xkb_get_names_value_list_t list{};
        xcb_xkb_get_names_value_list_unpack(xcb_xkb_get_names_value_list(names.get()),
                                            names->nTypes, names->indicators, names->virtualMods,
                                            names->groupNames, names->nKeys, names->nKeyAliases,
                                            names->nRadioGroups, names->which, &list);
        for (int i = 0; list.keyNames && i < names->nKeys; ++i) {
          const char* n = list.keyNames[i].name;
          // XKB names are four bytes without a sure terminator: "AE01" fills them all, so the
          // length is capped.
          std::string name(n, strnlen(n, 4));
          // If the server lists a name twice, the lower keycode stays, because emplace does not
          // overwrite.
          if (!name.empty()) by_name.emplace(name, static_cast<std::uint8_t>(names->firstKey + i));
        }
      }
    }
    for (const protocol::KeyMapping& m : protocol::key_map()) {
      auto evdev = evdev_code(m.scan);
      if (!evdev) continue;
      // Scan code 0x1E gives evdev 30, whose name is AC01. If the server does not know that name,
      // keycode 38 is used.
      std::uint8_t code = static_cast<std::uint8_t>(*evdev + 8);
      if (auto it = by_name.find(xkb_key_name(*evdev)); it != by_name.end()) code = it->second;
      keycodes.emplace(std::string(m.name), code);
    }
    if (auto it = keycodes.find("ShiftLeft"); it != keycodes.end()) shift = it->second;
  }

  void release_all() {
    // Loops over copies, because key() and button() erase from the sets as they go.
    for (std::uint8_t code : std::set(held_keys))
      (void)key(code, false);
    for (std::uint8_t b : std::set(held_buttons))
      (void)button(b, false);
    // Also forgets what the server refused to release, so a second call does not try it again.
    held_keys.clear();
    held_buttons.clear();
  }

  // Drops the rest of a text and gives the spares back their empty mapping.
  void finish() {
    // Runs before an injector is destroyed or replaced. Errors are ignored, as no one is left to
    // act on them.
    release_all();
    text_left.clear();
    text_at = 0;
    (void)unbind_spares();
  }
};

Injector::Injector(std::unique_ptr<State> s) : s_(std::move(s)) {}
Injector::Injector(Injector&&) noexcept = default;
Injector& Injector::operator=(Injector&& o) noexcept {
  if (this != &o) {
    // The old state must be finished first, or its held keys would stay down on the server. The
    // self-assignment test keeps an injector from finishing its own live state.
    if (s_) s_->finish();
    s_ = std::move(o.s_);
  }
  return *this;
}
Injector::~Injector() {
  // s_ is null after a move, and then there is nothing to release.
  if (s_) s_->finish();
}

Result<Injector> Injector::open(const std::string& display, std::shared_ptr<Clock> clock) {
  auto conn = x11::Connection::open(display);
  if (!conn) return std::unexpected(std::move(conn.error()));
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(conn->get(), &xcb_test_id);
  // Without XTEST no event could be delivered, so opening fails here and not at the first event.
  if (!xtest || !xtest->present) return fail("the X server has no XTEST extension");
  // A null clock means the real one; a caller can pass its own to control the waits in typing.
  auto st = std::make_unique<State>(std::move(*conn), clock ? std::move(clock) : real_clock());
  st->screen_w = st->conn.screen()->width_in_pixels;
  st->screen_h = st->conn.screen()->height_in_pixels;
  if (auto r = st->load_keyboard(); !r) return std::unexpected(std::move(r.error()));
  st->resolve_keys(display);
  return Injector(std::move(st));
}

std::optional<std::uint8_t> Injector::keycode(std::string_view code) const {
  auto it = s_->keycodes.find(code);
  if (it == s_->keycodes.end()) return std::nullopt;
  return it->second;
}

// Success means that the server accepted the event or that there was nothing to send, as for a key
// without a mapping.
Status Injector::inject(const InputEvent& e) {
  State& s = *s_;
  // Done for each event, so notices do not pile up on the connection. A layout change is only
  // marked here, and start_text acts on it.
  s.drain_events();
  return std::visit(
      [&](const auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, MouseAbs>) {
          return s.fake(XCB_MOTION_NOTIFY, 0, clamp16(v.x), clamp16(v.y));
        } else if constexpr (std::is_same_v<T, MouseRel>) {
          // The move is sent as an absolute position, so the current one is read from the server
          // first.
          auto at = pointer_position();
          if (!at) return std::unexpected(std::move(at.error()));
          // Added in 64 bits so that a large step cannot overflow. On a screen 1920 wide, 1900
          // plus 50 stops at 1919.
          std::int64_t x = std::clamp<std::int64_t>(std::int64_t{at->x} + v.dx, 0, s.screen_w - 1);
          std::int64_t y = std::clamp<std::int64_t>(std::int64_t{at->y} + v.dy, 0, s.screen_h - 1);
          return s.fake(XCB_MOTION_NOTIFY, 0, clamp16(x), clamp16(y));
        } else if constexpr (std::is_same_v<T, Button>) {
          return s.button(button_number(v.button), v.down);
        } else if constexpr (std::is_same_v<T, Wheel>) {
          // One press and release per notch: dy = -3 clicks button 4 three times. The count is
          // taken in 64 bits because the absolute value of the smallest 32-bit number does not fit
          // in 32.
          auto notches = [&](std::int32_t n, std::uint8_t neg, std::uint8_t pos) -> Status {
            std::uint8_t b = n < 0 ? neg : pos;
            for (std::int64_t i = 0; i < std::abs(std::int64_t{n}); ++i) {
              if (auto r = s.fake(XCB_BUTTON_PRESS, b); !r) return r;
              if (auto r = s.fake(XCB_BUTTON_RELEASE, b); !r) return r;
            }
            return {};
          };
          if (auto r = notches(v.dy, 4, 5); !r) return r;
          return notches(v.dx, 6, 7);
        } else if constexpr (std::is_same_v<T, Key>) {
          auto code = keycode(v.code);
          if (!code) {
            log::debug(kTarget, "no key mapping for {}", v.code);
            // An unknown key is no failure, so the caller does not warn about it.
            return {};
          }
          return s.key(*code, v.down);
        } else if constexpr (std::is_same_v<T, Text>) {
          // Waits until the text is finished. The input thread calls start_text instead, which
          // does not sleep.
          return s.text(v.text);
        } else {
          return {};
        }
      },
      e);
}

Result<PointerPos> Injector::pointer_position() {
  xcb_connection_t* c = s_->conn.get();
  x11::Reply<xcb_query_pointer_reply_t> r(
      xcb_query_pointer_reply(c, xcb_query_pointer(c, s_->conn.root()), nullptr));
  if (!r) return fail("cannot read the pointer position");
  return PointerPos{r->root_x, r->root_y};
}

void Injector::release_held() {
  // Leaves a text in progress and the bound spares alone; only finish() ends those.
  s_->release_all();
}

Status Injector::start_text(std::string_view text) {
  return s_->start_text(text);
}

bool Injector::text_pending() const {
  // Can be false while text_due still gives a time, because the spares have yet to be unbound.
  return s_->text_at < s_->text_left.size();
}

std::optional<Clock::time_point> Injector::text_due() const {
  return s_->text_due();
}

Status Injector::type_more() {
  return s_->type_more();
}

namespace {

void inject_input(bool dry_run, std::string display, runtime::Receiver<InputEvent> rx,
                  runtime::Sender<PointerPos> positions) {
  x11::name_thread("input");
  // Stays empty in a dry run or when opening failed. In the second case events are still taken
  // from the channel and dropped, and no position is sent.
  std::optional<Injector> injector;
  if (!dry_run) {
    auto made = Injector::open(display);
    if (made)
      injector.emplace(std::move(*made));
    else
      log::error(kTarget, "input injection unavailable: {}; events will be dropped", made.error());
  }
  BlockingReceiver<InputEvent> events(std::move(rx));
  PointerPos simulated{};
  std::optional<PointerPos> last;
  // Events that came while a text is being typed, in order; pointer moves alone pass it.
  std::deque<InputEvent> behind_text;
  auto inject = [&](const InputEvent& e) {
    // Text takes the stepwise path, so the loop can go on receiving between batches.
    Status r = std::holds_alternative<Text>(e) ? injector->start_text(std::get<Text>(e).text)
                                               : injector->inject(e);
    if (!r) log::warn(kTarget, "input injection failed: {}", r.error());
  };
  for (;;) {
    auto wait = std::chrono::duration_cast<SteadyClock::duration>(kEventWait);
    if (injector)
      if (auto due = injector->text_due())
        wait = std::clamp(*due - SteadyClock::now(), SteadyClock::duration::zero(), wait);
    auto got = events.recv_for(wait);
    if (!got && got.error() == runtime::RecvError::Closed) break;
    if (got) {
      if (dry_run) {
        if (auto* m = std::get_if<MouseAbs>(&*got)) simulated = {m->x, m->y};
        // Summed as unsigned, so huge steps wrap around and do not run into signed overflow.
        if (auto* m = std::get_if<MouseRel>(&*got))
          simulated = {static_cast<std::int32_t>(static_cast<std::uint32_t>(simulated.x) +
                                                 static_cast<std::uint32_t>(m->dx)),
                       static_cast<std::int32_t>(static_cast<std::uint32_t>(simulated.y) +
                                                 static_cast<std::uint32_t>(m->dy))};
        log::info(log::kTargetLocal, "{}", dry_run_text(*got));
      } else if (injector) {
        const bool moves =
            std::holds_alternative<MouseAbs>(*got) || std::holds_alternative<MouseRel>(*got);
        // Moves pass a pending text only while nothing is queued. Once a click waits, later moves
        // queue behind it, or the click would land where the pointer went afterwards.
        if (injector->text_pending() && (!behind_text.empty() || !moves))
          behind_text.push_back(std::move(*got));
        else
          inject(*got);
      }
    }
    if (injector) {
      if (auto due = injector->text_due(); due && *due <= SteadyClock::now())
        if (auto r = injector->type_more(); !r)
          log::warn(kTarget, "input injection failed: {}", r.error());
      // A queued text may leave characters pending again, which stops the loop and keeps the rest
      // behind it.
      while (!injector->text_pending() && !behind_text.empty()) {
        inject(behind_text.front());
        behind_text.pop_front();
      }
    }
    std::optional<PointerPos> now;
    if (dry_run) {
      now = simulated;
    } else if (injector) {
      // Asked in every round, so moves made by something other than this thread are reported too.
      if (auto p = injector->pointer_position()) now = *p;
    }
    // The first position known is always sent, later ones only when they differ.
    if (now && (!last || *last != *now)) {
      (void)positions.try_send(*now);
      last = now;
    }
  }
  // Whatever the viewer still holds is released before the injector goes.
  if (injector) injector->release_held();
}

}  // namespace

// The thread is detached and ends when the channel closes. If it cannot be started, the caller
// still gets a sender, but nothing reads from it.
runtime::Sender<InputEvent> start_input_thread(runtime::Sender<PointerPos> positions, bool dry_run,
                                               std::string display) {
  runtime::Channel<InputEvent> events(SIZE_MAX);
  try {
    std::thread(inject_input, dry_run, std::move(display), std::move(events.receiver),
                std::move(positions))
        .detach();
  } catch (const std::system_error& e) {
    log::error(kTarget, "cannot start input thread: {}", e.what());
  }
  // The move must be written out, because a member of a local object is not moved implicitly on
  // return.
  return std::move(events.sender);
}

}  // namespace velmora::desktop
