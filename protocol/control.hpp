// The messages of a viewer session's "control" data channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "protocol/json.hpp"
#include "protocol/session.hpp"

namespace velmora::protocol {

// The enumerators count from 0 in the order written, and the EnumSchema below lists their texts in
// that same order. Inserting or moving one means doing the same there.
enum class PointerMode { Abs, Rel };
// This is not the order of the browser's MouseEvent.button, where 1 is the middle button and 2 the
// right one. Here Right is 1 and Middle is 2, so a browser's number has to be mapped and cannot be
// cast.
enum class PointerButton { Left, Right, Middle, Back, Forward };
enum class QualityPreset { Low, Medium, High };
// The values run from Ended, 0, to Handover, 10. The array of texts below has its length written
// out as 11, so a new reason needs a text at its own position and a larger length.
enum class CloseReason {
  Ended,
  Timeout,
  AuthFailed,
  RateLimited,
  Busy,
  ScopeViolation,
  Error,
  ClosedByHost,
  Idle,
  Rejected,
  Handover,
};

namespace control_message {

// As the variant's first alternative, this is also what a default-built ControlMessage holds, with
// version 0 and an empty platform.
struct Hello {
  std::uint32_t version = 0;
  std::string platform;
  bool operator==(const Hello&) const = default;
};

// The challenge and the salt are binary, and Base64 makes them fit into JSON strings. Both have to
// be decoded before they are used as bytes: 16 bytes, for example, travel as 24 characters with
// padding.
struct AuthChallenge {
  std::string challenge;  // Base64 of the session's random bytes
  std::string salt;       // Base64 of the password salt
  std::uint32_t iterations = 0;
  bool operator==(const AuthChallenge&) const = default;
};

// The viewer's knowledge of the password is shown by the proof alone; no message of this channel
// has a field for the password itself.
struct AuthProof {
  std::string proof;  // Base64
  bool operator==(const AuthProof&) const = default;
};

// The type does not link the two members: a reason can be present with either value of the flag.
// std::optional tells a missing reason from an empty one.
struct AuthResult {
  bool ok = false;
  std::optional<std::string> reason;
  bool operator==(const AuthResult&) const = default;
};

// Unlike the reason of AuthResult, this one is a plain string and cannot be absent, only empty.
struct Pending {
  std::string reason;
  bool operator==(const Pending&) const = default;
};

// The member's type has to be written protocol::Permissions. Inside this struct the bare name
// Permissions means the message itself, which is still incomplete there and cannot be its own
// member.
struct Permissions {
  protocol::Permissions perms;
  bool operator==(const Permissions&) const = default;
};

// Compare current with displays.size() before indexing: a default-built message has current 0 and
// no displays, and nothing in the type keeps the two in step. The picture size is width and
// height, since the frames may be encoded at another size than the display has.
struct SessionInfo {
  std::vector<DisplayInfo> displays;
  std::uint32_t current = 0;  // position in `displays` of the streamed display
  std::uint32_t width = 0;    // size of the encoded frames
  std::uint32_t height = 0;
  std::vector<std::string> host_problems;
  bool operator==(const SessionInfo&) const = default;
};

// Both modes share one struct and the same pair of signed whole numbers, so a reader has to look
// at mode before using them.
struct MouseMove {
  PointerMode mode = PointerMode::Abs;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const MouseMove&) const = default;
};

// down tells a press from a release, so a click takes two messages: Left with down true, then Left
// with down false.
struct MouseButton {
  PointerButton button = PointerButton::Left;
  bool down = false;
  bool operator==(const MouseButton&) const = default;
};

struct Wheel {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const Wheel&) const = default;
};

// The code names a place on the keyboard, not a character. The key to the right of Tab is "KeyQ"
// on every layout, although it types an "a" on a French one. Typed characters have their own
// message, Text.
struct Key {
  std::string code;  // KeyboardEvent.code of the physical key
  bool down = false;
  bool repeat = false;
  bool operator==(const Key&) const = default;
};

// Holds characters and no key state, so there is no press or release to pair up, and one message
// can hold several characters.
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};

// Separate from CursorShape, so that reporting a move takes three numbers and a flag and not the
// picture again. visible starts false, so a sender has to set it for a cursor that shows.
struct CursorPos {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t display = 0;
  bool visible = false;
  bool operator==(const CursorPos&) const = default;
};

// The hash is 64 characters long and covers the PNG bytes, not the Base64 text in png, so a
// receiver that wants to compare it has to decode png first. Base64 makes the picture a third
// larger: 3000 bytes become 4000 characters.
struct CursorShape {
  std::string hash;  // SHA-256 of the PNG bytes, lower-case hex
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hotspot_x = 0;
  std::uint32_t hotspot_y = 0;
  std::string png;  // Base64
  bool operator==(const CursorShape&) const = default;
};

// Gives the wanted setting and not a change of it, so a repeated message leaves the meaning as it
// was.
struct SetFollowCursor {
  bool enabled = false;
  bool operator==(const SetFollowCursor&) const = default;
};

// The name is free text as far as this type goes, so the receiver has to deal with names it does
// not know.
struct Action {
  std::string name;
  bool operator==(const Action&) const = default;
};

// There is no request number on this channel's actions; the result refers to its Action by
// carrying a name in action.
struct ActionResult {
  std::string action;
  bool ok = false;
  std::optional<std::string> reason;
  bool operator==(const ActionResult&) const = default;
};

struct RecordingState {
  bool active = false;
  bool operator==(const RecordingState&) const = default;
};

// Lists no keys or buttons, so the sender need not know which ones are held.
struct ReleaseAll {
  bool operator==(const ReleaseAll&) const = default;
};

// text is there in every message and html only adds to it, so a receiver that cannot use HTML
// still has something to paste.
struct ClipboardText {
  std::string text;
  std::optional<std::string> html;
  bool operator==(const ClipboardText&) const = default;
};

// The type admits any 32-bit value, so the receiver has to check it against the number of
// displays. A default-built message asks for index 0.
struct SelectDisplay {
  std::uint32_t index = 0;
  bool operator==(const SelectDisplay&) const = default;
};

// The member starts at Medium, although a value-initialized QualityPreset would be Low, its first
// enumerator.
struct SetQuality {
  QualityPreset preset = QualityPreset::Medium;
  bool operator==(const SetQuality&) const = default;
};

// The two times are floating-point, so a Stats holding a NaN is not even equal to itself. JSON has
// no way to write a NaN as a number either.
struct Stats {
  double rtt_ms = 0;
  double jitter_buffer_ms = 0;
  std::uint32_t frames_dropped = 0;
  bool operator==(const Stats&) const = default;
};

struct RequestKeyframe {
  bool operator==(const RequestKeyframe&) const = default;
};

struct Ping {
  std::uint64_t t = 0;
  bool operator==(const Ping&) const = default;
};

// Has the same single field as Ping but is a type of its own, since the variant tells its messages
// apart by type.
struct Pong {
  std::uint64_t t = 0;
  bool operator==(const Pong&) const = default;
};

struct Close {
  CloseReason reason = CloseReason::Ended;
  bool operator==(const Close&) const = default;
};

// Equality takes in all three members: a Guard with active false and nothing else set is unequal
// to one with active false and level "warn". Code that looks for a change of state by comparing
// messages has to clear both optionals as well.
struct Guard {
  bool active = false;
  std::optional<std::string> level;     // "cover" or "warn"
  std::optional<std::string> category;  // "bank", "securities", "card" or "finance"
  bool operator==(const Guard&) const = default;
};

}  // namespace control_message

// One message of the "control" channel.
struct ControlMessage {
  using Hello = control_message::Hello;
  using AuthChallenge = control_message::AuthChallenge;
  using AuthProof = control_message::AuthProof;
  using AuthResult = control_message::AuthResult;
  using Pending = control_message::Pending;
  using Permissions = control_message::Permissions;
  using SessionInfo = control_message::SessionInfo;
  using MouseMove = control_message::MouseMove;
  using MouseButton = control_message::MouseButton;
  using Wheel = control_message::Wheel;
  using Key = control_message::Key;
  using Text = control_message::Text;
  using CursorPos = control_message::CursorPos;
  using CursorShape = control_message::CursorShape;
  using SetFollowCursor = control_message::SetFollowCursor;
  using Action = control_message::Action;
  using ActionResult = control_message::ActionResult;
  using RecordingState = control_message::RecordingState;
  using ReleaseAll = control_message::ReleaseAll;
  using ClipboardText = control_message::ClipboardText;
  using SelectDisplay = control_message::SelectDisplay;
  using SetQuality = control_message::SetQuality;
  using Stats = control_message::Stats;
  using RequestKeyframe = control_message::RequestKeyframe;
  using Ping = control_message::Ping;
  using Pong = control_message::Pong;
  using Close = control_message::Close;
  using Guard = control_message::Guard;

  // Two messages are equal only if they hold the same alternative and equal members, so a Ping and
  // a Pong with the same number differ. A new message needs a struct and an alias above, a place
  // in this list and a RecordSchema below.
  std::variant<Hello, AuthChallenge, AuthProof, AuthResult, Pending, Permissions, SessionInfo,
               MouseMove, MouseButton, Wheel, Key, Text, CursorPos, CursorShape, SetFollowCursor,
               Action, ActionResult, RecordingState, ReleaseAll, ClipboardText, SelectDisplay,
               SetQuality, Stats, RequestKeyframe, Ping, Pong, Close, Guard>
      value;

  bool operator==(const ControlMessage&) const = default;

  // Appends the message's compact JSON text to `out`.
  void serialize(std::string& out) const;
  // Reads one whole data-channel message.
  static Result<ControlMessage> deserialize(std::string_view bytes);
};

}  // namespace velmora::protocol

namespace velmora::protocol::json {

// The schemas are specializations of templates from json.hpp and have to be declared before
// anything instantiates them for these types. That is why they stand in the header, next to the
// types, and not in a source file.
template <>
struct EnumSchema<PointerMode> {
  static constexpr std::array<std::string_view, 2> names{"abs", "rel"};
};
template <>
struct EnumSchema<PointerButton> {
  // Position 1 is "right" and position 2 is "middle", as in PointerButton. Swapping two texts
  // would still compile and would exchange the buttons.
  static constexpr std::array<std::string_view, 5> names{"left", "right", "middle", "back",
                                                         "forward"};
};
template <>
struct EnumSchema<QualityPreset> {
  static constexpr std::array<std::string_view, 3> names{"low", "medium", "high"};
};
template <>
struct EnumSchema<CloseReason> {
  // The texts follow CloseReason: RateLimited is 3 and names[3] is "rate_limited". One text too
  // many fails to compile, but one too few leaves an empty last element without an error.
  static constexpr std::array<std::string_view, 11> names{
      "ended", "timeout",        "auth_failed", "rate_limited", "busy",    "scope_violation",
      "error", "closed_by_host", "idle",        "rejected",     "handover"};
};

// From here on each alternative of ControlMessage has one schema. T only shortens the member
// pointers. The tuple pairs each member with its JSON key, and the compiler does not notice a
// member that was left out of it.
template <>
struct RecordSchema<control_message::Hello> {
  using T = control_message::Hello;
  // The names in this file are literals and not made from the type by a macro, so renaming a
  // struct leaves its schema name alone.
  static constexpr std::string_view name = "Hello";
  static constexpr auto fields =
      std::tuple{field<&T::version>("version"), field<&T::platform>("platform")};
};
template <>
struct RecordSchema<control_message::AuthChallenge> {
  using T = control_message::AuthChallenge;
  static constexpr std::string_view name = "AuthChallenge";
  static constexpr auto fields =
      std::tuple{field<&T::challenge>("challenge"), field<&T::salt>("salt"),
                 field<&T::iterations>("iterations")};
};
template <>
struct RecordSchema<control_message::AuthProof> {
  using T = control_message::AuthProof;
  static constexpr std::string_view name = "AuthProof";
  static constexpr auto fields = std::tuple{field<&T::proof>("proof")};
};
template <>
struct RecordSchema<control_message::AuthResult> {
  using T = control_message::AuthResult;
  static constexpr std::string_view name = "AuthResult";
  static constexpr auto fields =
      std::tuple{field<&T::ok>("ok"), field<&T::reason>("reason", Presence::Optional)};
};
template <>
struct RecordSchema<control_message::Pending> {
  using T = control_message::Pending;
  static constexpr std::string_view name = "Pending";
  static constexpr auto fields = std::tuple{field<&T::reason>("reason")};
};
template <>
struct RecordSchema<control_message::Permissions> {
  using T = control_message::Permissions;
  static constexpr std::string_view name = "Permissions";
  // The permission set stays one nested value under "perms"; its own fields are not listed here.
  static constexpr auto fields = std::tuple{field<&T::perms>("perms")};
};
template <>
struct RecordSchema<control_message::SessionInfo> {
  using T = control_message::SessionInfo;
  static constexpr std::string_view name = "SessionInfo";
  // host_problems is a vector, so "none" is the empty list and not an unset optional. That is why
  // it is marked Presence::Default and not Presence::Optional like the std::optional members.
  static constexpr auto fields = std::tuple{
      field<&T::displays>("displays"),
      field<&T::current>("current"),
      field<&T::width>("width"),
      field<&T::height>("height"),
      field<&T::host_problems>("host_problems", Presence::Default, Emit::UnlessEmpty),
  };
};
template <>
struct RecordSchema<control_message::MouseMove> {
  using T = control_message::MouseMove;
  static constexpr std::string_view name = "MouseMove";
  static constexpr auto fields =
      std::tuple{field<&T::mode>("mode"), field<&T::x>("x"), field<&T::y>("y")};
};
template <>
struct RecordSchema<control_message::MouseButton> {
  using T = control_message::MouseButton;
  static constexpr std::string_view name = "MouseButton";
  static constexpr auto fields = std::tuple{field<&T::button>("button"), field<&T::down>("down")};
};
template <>
struct RecordSchema<control_message::Wheel> {
  using T = control_message::Wheel;
  static constexpr std::string_view name = "Wheel";
  static constexpr auto fields = std::tuple{field<&T::dx>("dx"), field<&T::dy>("dy")};
};
template <>
struct RecordSchema<control_message::Key> {
  using T = control_message::Key;
  static constexpr std::string_view name = "Key";
  // repeat is the one field here with Presence::Default; its initial value in the struct is false.
  static constexpr auto fields = std::tuple{field<&T::code>("code"), field<&T::down>("down"),
                                            field<&T::repeat>("repeat", Presence::Default)};
};
template <>
struct RecordSchema<control_message::Text> {
  using T = control_message::Text;
  static constexpr std::string_view name = "Text";
  static constexpr auto fields = std::tuple{field<&T::text>("text")};
};
template <>
struct RecordSchema<control_message::CursorPos> {
  using T = control_message::CursorPos;
  static constexpr std::string_view name = "CursorPos";
  static constexpr auto fields =
      std::tuple{field<&T::x>("x"), field<&T::y>("y"), field<&T::display>("display"),
                 field<&T::visible>("visible")};
};
template <>
struct RecordSchema<control_message::CursorShape> {
  using T = control_message::CursorShape;
  static constexpr std::string_view name = "CursorShape";
  static constexpr auto fields = std::tuple{
      field<&T::hash>("hash"),           field<&T::width>("width"),
      field<&T::height>("height"),       field<&T::hotspot_x>("hotspot_x"),
      field<&T::hotspot_y>("hotspot_y"), field<&T::png>("png"),
  };
};
template <>
struct RecordSchema<control_message::SetFollowCursor> {
  using T = control_message::SetFollowCursor;
  static constexpr std::string_view name = "SetFollowCursor";
  static constexpr auto fields = std::tuple{field<&T::enabled>("enabled")};
};
template <>
struct RecordSchema<control_message::Action> {
  using T = control_message::Action;
  static constexpr std::string_view name = "Action";
  static constexpr auto fields = std::tuple{field<&T::name>("name")};
};
template <>
struct RecordSchema<control_message::ActionResult> {
  using T = control_message::ActionResult;
  static constexpr std::string_view name = "ActionResult";
  // reason is marked as in AuthResult, without the Emit::UnlessEmpty that the optional fields of
  // ClipboardText and Guard have.
  static constexpr auto fields = std::tuple{field<&T::action>("action"), field<&T::ok>("ok"),
                                            field<&T::reason>("reason", Presence::Optional)};
};
template <>
struct RecordSchema<control_message::RecordingState> {
  using T = control_message::RecordingState;
  static constexpr std::string_view name = "RecordingState";
  static constexpr auto fields = std::tuple{field<&T::active>("active")};
};
// No T is declared, because an empty field list has no member to point to.
template <>
struct RecordSchema<control_message::ReleaseAll> {
  static constexpr std::string_view name = "ReleaseAll";
  static constexpr std::tuple<> fields{};
};
template <>
struct RecordSchema<control_message::ClipboardText> {
  using T = control_message::ClipboardText;
  static constexpr std::string_view name = "ClipboardText";
  // Set on ClipboardText and Guard alone, the two records here whose fields end in optional ones
  // marked Emit::UnlessEmpty. Keep such fields after the required ones.
  static constexpr bool optional_tail = true;
  static constexpr auto fields = std::tuple{
      field<&T::text>("text"), field<&T::html>("html", Presence::Optional, Emit::UnlessEmpty)};
};
template <>
struct RecordSchema<control_message::SelectDisplay> {
  using T = control_message::SelectDisplay;
  static constexpr std::string_view name = "SelectDisplay";
  static constexpr auto fields = std::tuple{field<&T::index>("index")};
};
template <>
struct RecordSchema<control_message::SetQuality> {
  using T = control_message::SetQuality;
  static constexpr std::string_view name = "SetQuality";
  static constexpr auto fields = std::tuple{field<&T::preset>("preset")};
};
template <>
struct RecordSchema<control_message::Stats> {
  using T = control_message::Stats;
  static constexpr std::string_view name = "Stats";
  static constexpr auto fields =
      std::tuple{field<&T::rtt_ms>("rtt_ms"), field<&T::jitter_buffer_ms>("jitter_buffer_ms"),
                 field<&T::frames_dropped>("frames_dropped")};
};
template <>
struct RecordSchema<control_message::RequestKeyframe> {
  static constexpr std::string_view name = "RequestKeyframe";
  static constexpr std::tuple<> fields{};
};
template <>
struct RecordSchema<control_message::Ping> {
  using T = control_message::Ping;
  static constexpr std::string_view name = "Ping";
  static constexpr auto fields = std::tuple{field<&T::t>("t")};
};
template <>
struct RecordSchema<control_message::Pong> {
  using T = control_message::Pong;
  static constexpr std::string_view name = "Pong";
  static constexpr auto fields = std::tuple{field<&T::t>("t")};
};
template <>
struct RecordSchema<control_message::Close> {
  using T = control_message::Close;
  static constexpr std::string_view name = "Close";
  static constexpr auto fields = std::tuple{field<&T::reason>("reason")};
};
template <>
struct RecordSchema<control_message::Guard> {
  using T = control_message::Guard;
  static constexpr std::string_view name = "Guard";
  // level and category are the optional fields at the end, after the required active; a new
  // required field belongs before them.
  static constexpr bool optional_tail = true;
  static constexpr auto fields = std::tuple{
      field<&T::active>("active"),
      field<&T::level>("level", Presence::Optional, Emit::UnlessEmpty),
      field<&T::category>("category", Presence::Optional, Emit::UnlessEmpty),
  };
};

template <>
struct UnionSchema<ControlMessage> {
  static constexpr std::string_view name = "ControlMessage";
  // The key that tells the 28 alternatives apart. No record above uses it for a field of its own,
  // and a new one should not.
  static constexpr std::string_view tag_key = "type";
  // Set for this union only; those of AgentToServer and FileMsg leave it out.
  static constexpr bool positioned_fields = false;
};

}  // namespace velmora::protocol::json
