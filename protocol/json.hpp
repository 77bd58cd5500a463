// The JSON codec: one machinery that reads and writes every record of the program.
//
// Reading parses the text once (nlohmann-json's SAX parser is the syntax layer) into a
// `Document`, a flat buffer of nodes that keeps object members in order, duplicates included,
// and each number's kind and text. Records are then decoded from that buffer by their
// declarations. Writing streams straight into a byte buffer without building a tree.
//
// A type takes part by specialising one of:
//   RecordSchema<T>  a struct: `name` and `fields` (a tuple of `field<&T::member>(key, ...)`);
//                    optional `deny_unknown` and `optional_tail` flags.
//   UnionSchema<T>   a tagged union: T holds `std::variant<...> value`; `name` and `tag_key`;
//                    optional `tag_by_index` and `positioned_fields` flags. Each alternative is
//                    a record whose schema `name` is CamelCase: its tag is that name in
//                    snake_case ("AuthChallenge" -> "auth_challenge"), unless the schema gives
//                    its own `tag`.
//   EnumSchema<T>    an enumeration 0..N-1 written and read by `names`.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace velmora::protocol::json {

// ---------------------------------------------------------------------------------------------
// The buffered value.

enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };

struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint32_t end = 0;     // index one past this node's subtree
  std::uint32_t count = 0;   // elements or members of a container
  std::uint32_t offset = 0;  // byte offset in the text where the value ends
  union {
    std::int64_t i;   // Int: a negative integer
    std::uint64_t u;  // Uint: a non-negative integer
    double d;         // Float
  };
  std::string key;   // member name when the parent is an object
  std::string text;  // a string's value, a floating number's source text
  Node() : u(0) {}
};

struct Document {
  std::vector<Node> nodes;
};

// A reference to one node of a document.
class Value {
 public:
  Value(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}

  const Node& node() const { return doc_->nodes[index_]; }
  Kind kind() const { return node().kind; }
  bool is_null() const { return kind() == Kind::Null; }
  const std::string& str() const { return node().text; }
  const std::string& key() const { return node().key; }
  std::uint32_t size() const { return node().count; }
  std::uint32_t offset() const { return node().offset; }
  std::uint32_t index() const { return index_; }

  class Iterator {
   public:
    Iterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    Value operator*() const { return Value(doc_, index_); }
    Iterator& operator++() {
      index_ = doc_->nodes[index_].end;
      return *this;
    }
    bool operator==(const Iterator& o) const { return index_ == o.index_; }

   private:
    const Document* doc_;
    std::uint32_t index_;
  };
  // The elements of an array or the members of an object.
  Iterator begin() const { return Iterator(doc_, index_ + 1); }
  Iterator end() const { return Iterator(doc_, node().end); }

 private:
  const Document* doc_;
  std::uint32_t index_;
};

// Parses one JSON text into `doc`. When `tag_key` is given and the text is an object (or an
// array), the tag member (the first element) is handed to `check_tag` as soon as it has been
// read, so a bad tag stops the parse before the rest is looked at; a second tag member stops it
// too. Returns the error text with its position on failure.
using TagCheck = bool (*)(Value tag, std::string& error);
struct TopTag {
  std::string_view key;
  TagCheck check = nullptr;
};
Status parse(std::string_view text, Document& doc, const TopTag* tag = nullptr);

// "{message} at line {} column {}" for a byte offset of `text`.
std::string at_position(std::string_view message, std::string_view text, std::uint32_t offset);

// ---------------------------------------------------------------------------------------------
// Error texts.

// How an error message describes a value found: "integer `5`", "string \"x\"", "map", ...
std::string describe(Value v);
std::string invalid_type(Value v, std::string_view expected);
std::string invalid_value(Value v, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t n);
std::string unknown_variant(std::string_view found, const std::string_view* names, std::size_t n);
std::string unknown_field(std::string_view found, const std::string_view* names, std::size_t n);
std::string elements_in_sequence(std::size_t n);  // "3 elements in sequence"

// Where decoding failed: the text and the node at which it did.
struct ReadCtx {
  std::string error;
  std::uint32_t offset = 0;
  std::uint32_t node = 0;  // the value the error is about (see path_of)
  bool positioned = true;
  int unions = 0;  // tagged unions entered so far; the outermost decides `positioned`

  bool fail(std::string message, Value at) {
    error = std::move(message);
    offset = at.offset();
    node = at.index();
    return false;
  }
};

// Where node `index` lies below the top of `doc`: member names joined by ".", array positions
// as "[n]" ("watch_programs[0].label"); empty for the top value.
std::string path_of(const Document& doc, std::uint32_t index);

// ---------------------------------------------------------------------------------------------
// The writer.

class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void uint(std::uint64_t v);
  void sint(std::int64_t v);
  void number(double v);  // shortest text that reads back the same; NaN and infinities as null
  void string(std::string_view s);

  void begin(char c) {
    out_ += c;
    ++depth_;
  }
  // Before each element or member; `first` leaves out the comma.
  void next(bool first) {
    if (!first) out_ += ',';
    if (pretty_) indent();
  }
  void key(std::string_view k) {
    string(k);
    out_ += pretty_ ? ": " : ":";
  }
  void end(char c, bool empty) {
    --depth_;
    if (pretty_ && !empty) indent();
    out_ += c;
  }
  std::string& out() { return out_; }

 private:
  void indent() {
    out_ += '\n';
    out_.append(2 * static_cast<std::size_t>(depth_), ' ');
  }
  std::string& out_;
  bool pretty_;
  int depth_ = 0;
};

// Appends `s` as a JSON string with the project's escapes.
void write_string(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------------------------
// Declarations.

enum class Presence : std::uint8_t {
  Required,  // must be present; null only where the type takes it
  Optional,  // std::optional: absent or null is none
  Default,   // absent keeps the member's default
};
enum class Emit : std::uint8_t {
  Always,
  UnlessEmpty,  // left out when none, false or empty
};

template <class C, class F>
F member_type_of(F C::*);

template <auto Member>
struct Field {
  using type = decltype(member_type_of(Member));
  std::string_view key;
  Presence presence;
  Emit emit;
};

template <auto Member>
constexpr Field<Member> field(std::string_view key, Presence presence = Presence::Required,
                              Emit emit = Emit::Always) {
  return Field<Member>{key, presence, emit};
}

template <class T>
struct RecordSchema;
template <class T>
struct UnionSchema;
template <class T>
struct EnumSchema;

template <class T>
concept Record = requires {
  RecordSchema<T>::fields;
};
template <class T>
concept Union = requires {
  UnionSchema<T>::tag_key;
};
template <class T>
concept Enum = requires {
  EnumSchema<T>::names;
};

template <class T>
struct Codec;

template <class T>
bool decode(Value v, T& out, ReadCtx& ctx) {
  return Codec<T>::read(v, out, ctx);
}
template <class T>
void encode(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// --- scalars

template <>
struct Codec<std::string> {
  static bool read(Value v, std::string& out, ReadCtx& ctx) {
    if (v.kind() != Kind::String) return ctx.fail(invalid_type(v, "a string"), v);
    out = v.str();
    return true;
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <>
struct Codec<bool> {
  static bool read(Value v, bool& out, ReadCtx& ctx) {
    if (v.kind() != Kind::Bool) return ctx.fail(invalid_type(v, "a boolean"), v);
    out = v.node().boolean;
    return true;
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
}

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Codec<T> {
  static bool read(Value v, T& out, ReadCtx& ctx) {
    const Node& n = v.node();
    if (n.kind == Kind::Uint) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return ctx.fail(invalid_value(v, int_name<T>()), v);
      out = static_cast<T>(n.u);
      return true;
    }
    if (n.kind == Kind::Int) {
      if constexpr (std::is_unsigned_v<T>) {
        return ctx.fail(invalid_value(v, int_name<T>()), v);
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
          return ctx.fail(invalid_value(v, int_name<T>()), v);
        out = static_cast<T>(n.i);
        return true;
      }
    }
    return ctx.fail(invalid_type(v, int_name<T>()), v);
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_unsigned_v<T>)
      w.uint(v);
    else
      w.sint(v);
  }
};

template <>
struct Codec<double> {
  static bool read(Value v, double& out, ReadCtx& ctx) {
    const Node& n = v.node();
    switch (n.kind) {
      case Kind::Float:
        out = n.d;
        return true;
      case Kind::Uint:
        out = static_cast<double>(n.u);
        return true;
      case Kind::Int:
        out = static_cast<double>(n.i);
        return true;
      default:
        return ctx.fail(invalid_type(v, "f64"), v);
    }
  }
  static void write(Writer& w, double d) { w.number(d); }
};

// A general JSON value; objects are written with their keys in ascending byte order.
template <>
struct Codec<nlohmann::json> {
  static bool read(Value v, nlohmann::json& out, ReadCtx& ctx);
  static void write(Writer& w, const nlohmann::json& j);
};

// --- containers

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Value v, std::vector<T>& out, ReadCtx& ctx) {
    if (v.kind() != Kind::Array) return ctx.fail(invalid_type(v, "a sequence"), v);
    out.clear();
    out.reserve(v.size());
    for (Value e : v) {
      if (!Codec<T>::read(e, out.emplace_back(), ctx)) return false;
    }
    return true;
  }
  static void write(Writer& w, const std::vector<T>& items) {
    w.begin('[');
    bool first = true;
    for (const T& e : items) {
      w.next(first);
      first = false;
      Codec<T>::write(w, e);
    }
    w.end(']', items.empty());
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Value v, std::optional<T>& out, ReadCtx& ctx) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return Codec<T>::read(v, out.emplace(), ctx);
  }
  static void write(Writer& w, const std::optional<T>& o) {
    if (o)
      Codec<T>::write(w, *o);
    else
      w.null();
  }
};

// --- enumerations

// Finds `text` among `names`; -1 when absent.
int find_name(std::string_view text, const std::string_view* names, std::size_t n);

// Reads an enumeration value: its name as a string, or a map of one member named so whose value
// is null or an empty object. Returns the index or -1 with ctx filled.
int read_enum(Value v, const std::string_view* names, std::size_t n, ReadCtx& ctx);

template <Enum T>
struct Codec<T> {
  static bool read(Value v, T& out, ReadCtx& ctx) {
    constexpr auto& names = EnumSchema<T>::names;
    int i = read_enum(v, names.data(), names.size(), ctx);
    if (i < 0) return false;
    out = static_cast<T>(i);
    return true;
  }
  static void write(Writer& w, T v) { w.string(EnumSchema<T>::names[static_cast<std::size_t>(v)]); }
};

template <Enum T>
constexpr std::string_view name_of(T v) {
  return EnumSchema<T>::names[static_cast<std::size_t>(v)];
}

// --- records

namespace detail {

template <class S>
constexpr bool deny_unknown() {
  if constexpr (requires { S::deny_unknown; })
    return S::deny_unknown;
  else
    return false;
}
template <class S>
constexpr bool optional_tail() {
  if constexpr (requires { S::optional_tail; })
    return S::optional_tail;
  else
    return false;
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(RecordSchema<T>::fields)>>;
}

template <class T>
constexpr auto field_keys() {
  constexpr auto& fields = RecordSchema<T>::fields;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(fields).key...};
  }
  (std::make_index_sequence<field_count<T>()>{});
}

template <class T>
inline constexpr auto keys_of = field_keys<T>();

template <class F>
bool is_empty_value(const F& v) {
  if constexpr (requires { v.has_value(); })
    return !v.has_value();
  else if constexpr (std::is_same_v<F, bool>)
    return !v;
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return v == F{};
}

template <auto M>
constexpr auto member_of(const Field<M>&) {
  return M;
}

// Reads field I of `out` from `v`.
template <class T, std::size_t I>
bool read_field(Value v, T& out, ReadCtx& ctx) {
  constexpr auto& f = std::get<I>(RecordSchema<T>::fields);
  using F = typename std::remove_cvref_t<decltype(f)>::type;
  return Codec<F>::read(v, out.*member_of(f), ctx);
}

template <class T>
bool read_field_at(std::size_t index, Value v, T& out, ReadCtx& ctx) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = true;
    (void)((index == I ? (ok = read_field<T, I>(v, out, ctx), true) : false) || ...);
    return ok;
  }
  (std::make_index_sequence<field_count<T>()>{});
}

}  // namespace detail

// Reads the members of object `obj` (all but the one at node index `skip`) as the fields of
// record T.
template <Record T>
bool read_members(Value obj, std::uint32_t skip, T& out, ReadCtx& ctx) {
  using S = RecordSchema<T>;
  constexpr auto& keys = detail::keys_of<T>;
  constexpr std::size_t n = keys.size();
  static_assert(n <= 64);
  std::uint64_t seen = 0;
  for (Value m : obj) {
    if (m.index() == skip) continue;
    int idx = find_name(m.key(), keys.data(), n);
    if (idx < 0) {
      if constexpr (detail::deny_unknown<S>())
        return ctx.fail(unknown_field(m.key(), keys.data(), n), m);
      continue;
    }
    std::uint64_t bit = std::uint64_t{1} << idx;
    if (seen & bit) {
      ctx.fail(duplicate_field(m.key()), m);
      ctx.node = obj.index();  // the object holds the repeated key
      return false;
    }
    seen |= bit;
    if (!detail::read_field_at<T>(static_cast<std::size_t>(idx), m, out, ctx)) return false;
  }
  // Fields no member gave: the first required one in declaration order is an error.
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((ok = ok && ((seen >> I) & 1 || std::get<I>(S::fields).presence != Presence::Required ||
                  ctx.fail(missing_field(std::get<I>(S::fields).key), obj))),
     ...);
  }
  (std::make_index_sequence<n>{});
  return ok;
}

// Reads elements [first, end) of array `arr` as the fields of record T in declaration order.
// `expected` is the record's text for a short array ("struct X with 3 elements").
template <Record T>
bool read_elements(Value arr, std::uint32_t first, T& out, std::string_view expected,
                   ReadCtx& ctx) {
  using S = RecordSchema<T>;
  constexpr std::size_t n = detail::field_count<T>();
  std::vector<Value> items;
  items.reserve(arr.size());
  std::uint32_t pos = 0;
  for (Value e : arr) {
    if (pos++ >= first) items.push_back(e);
  }
  const std::size_t given = items.size();
  if (given > n) return ctx.fail(invalid_length(given, elements_in_sequence(n)), arr);
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((ok =
                [&] {
                  constexpr auto& f = std::get<I>(S::fields);
                  if (I < given) return detail::read_field<T, I>(items[I], out, ctx);
                  bool may_skip = f.presence == Presence::Default ||
                                  (f.presence == Presence::Optional && detail::optional_tail<S>());
                  if (may_skip) return true;
                  return ctx.fail(invalid_length(given, expected), arr);
                }()) &&
           ...);
  }
  (std::make_index_sequence<n>{});
  return ok;
}

// Writes the fields of `v` as members; `first` when no member precedes them in the object.
template <Record T>
void write_members(Writer& w, const T& v, bool first) {
  constexpr auto& fields = RecordSchema<T>::fields;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          constexpr auto& f = std::get<I>(fields);
          using F = typename std::remove_cvref_t<decltype(f)>::type;
          const F& value = v.*detail::member_of(f);
          if (f.emit == Emit::UnlessEmpty && detail::is_empty_value(value)) return;
          w.next(first);
          first = false;
          w.key(f.key);
          Codec<F>::write(w, value);
        }(),
        ...);
  }
  (std::make_index_sequence<detail::field_count<T>()>{});
}

template <class T>
std::string record_expected(std::string_view prefix, std::string_view name) {
  std::size_t n = detail::field_count<T>();
  return std::string(prefix) + std::string(name) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

template <Record T>
requires(!Union<T>) struct Codec<T> {
  static bool read(Value v, T& out, ReadCtx& ctx) {
    using S = RecordSchema<T>;
    if (v.kind() == Kind::Object) return read_members(v, UINT32_MAX, out, ctx);
    if (v.kind() == Kind::Array)
      return read_elements(v, 0, out, record_expected<T>("struct ", S::name), ctx);
    return ctx.fail(invalid_type(v, std::string("struct ") + std::string(S::name)), v);
  }
  static void write(Writer& w, const T& v) {
    w.begin('{');
    bool empty = true;
    std::size_t before = w.out().size();
    write_members(w, v, true);
    empty = w.out().size() == before;
    w.end('}', empty);
  }
};

// --- tagged unions

namespace detail {

template <class U>
using variant_of = decltype(std::declval<U>().value);

template <class U>
constexpr std::size_t variant_count() {
  return std::variant_size_v<variant_of<U>>;
}

// A CamelCase record name in snake_case, kept in static storage.
template <class A>
struct SnakeName {
  static constexpr std::string_view camel = RecordSchema<A>::name;
  static constexpr bool upper(char c) { return c >= 'A' && c <= 'Z'; }
  static constexpr std::size_t size = [] {
    std::size_t n = camel.size();
    for (std::size_t i = 1; i < camel.size(); ++i)
      n += upper(camel[i]) ? 1 : 0;
    return n;
  }();
  static constexpr std::array<char, size> text = [] {
    std::array<char, size> out{};
    std::size_t o = 0;
    for (std::size_t i = 0; i < camel.size(); ++i) {
      char c = camel[i];
      if (upper(c) && i > 0) out[o++] = '_';
      out[o++] = upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
  }();
  static constexpr std::string_view value{text.data(), size};
};

template <class A>
constexpr std::string_view alternative_tag() {
  if constexpr (requires { RecordSchema<A>::tag; })
    return RecordSchema<A>::tag;
  else
    return SnakeName<A>::value;
}

// The tags and record names of a union's alternatives, in the variant's order.
template <class U>
inline constexpr auto union_tags = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      alternative_tag<std::variant_alternative_t<I, variant_of<U>>>()...};
}
(std::make_index_sequence<variant_count<U>()>{});

template <class U>
inline constexpr auto union_names = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{
      RecordSchema<std::variant_alternative_t<I, variant_of<U>>>::name...};
}
(std::make_index_sequence<variant_count<U>()>{});

}  // namespace detail

// Resolves a tag value to a variant index (by name, or by index where the union allows it).
template <Union U>
int resolve_tag(Value tag, ReadCtx& ctx) {
  using S = UnionSchema<U>;
  constexpr auto& tags = detail::union_tags<U>;
  if (tag.kind() == Kind::String) {
    int i = find_name(tag.str(), tags.data(), tags.size());
    if (i < 0) ctx.fail(unknown_variant(tag.str(), tags.data(), tags.size()), tag);
    return i;
  }
  constexpr bool by_index = [] {
    if constexpr (requires { S::tag_by_index; })
      return S::tag_by_index;
    else
      return false;
  }();
  if constexpr (by_index) {
    if (tag.kind() == Kind::Uint) {
      if (tag.node().u < tags.size()) return static_cast<int>(tag.node().u);
      ctx.fail(invalid_value(tag, "variant index 0 <= i < " + std::to_string(tags.size())), tag);
      return -1;
    }
  }
  ctx.fail(invalid_type(tag, "variant identifier"), tag);
  return -1;
}

template <Union U>
struct Codec<U> {
  using S = UnionSchema<U>;
  static constexpr bool positioned_fields() {
    if constexpr (requires { S::positioned_fields; })
      return S::positioned_fields;
    else
      return true;
  }

  // Reads the variant `index` from the members of `v` (or the elements after the tag).
  static bool read_variant(Value v, int index, std::uint32_t tag_node, U& out, ReadCtx& ctx) {
    if (ctx.unions++ == 0) ctx.positioned = positioned_fields();
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = false;
      (void)((index == static_cast<int>(I) ? (ok = read_alt<I>(v, tag_node, out, ctx), true)
                                           : false) ||
             ...);
      return ok;
    }
    (std::make_index_sequence<detail::variant_count<U>()>{});
  }

  template <std::size_t I>
  static bool read_alt(Value v, std::uint32_t tag_node, U& out, ReadCtx& ctx) {
    using A = std::variant_alternative_t<I, detail::variant_of<U>>;
    A& alt = out.value.template emplace<I>();
    if constexpr (detail::field_count<A>() == 0) {
      if (v.kind() == Kind::Array && v.size() > 1)
        return ctx.fail(invalid_length(v.size() - 1, elements_in_sequence(0)), v);
      return true;
    } else {
      if (v.kind() == Kind::Object) return read_members(v, tag_node, alt, ctx);
      std::string expected = record_expected<A>(
          "struct variant ", std::string(S::name) + "::" + std::string(detail::union_names<U>[I]));
      return read_elements(v, 1, alt, expected, ctx);
    }
  }

  static bool read(Value v, U& out, ReadCtx& ctx) {
    std::string_view tag_key = S::tag_key;
    if (v.kind() == Kind::Object) {
      int index = -1;
      std::uint32_t tag_node = UINT32_MAX;
      for (Value m : v) {
        if (m.key() != tag_key) continue;
        if (tag_node != UINT32_MAX) return ctx.fail(duplicate_field(tag_key), m);
        tag_node = m.index();
        index = resolve_tag<U>(m, ctx);
        if (index < 0) return false;
      }
      if (tag_node == UINT32_MAX) return ctx.fail(missing_field(tag_key), v);
      return read_variant(v, index, tag_node, out, ctx);
    }
    if (v.kind() == Kind::Array) {
      if (v.size() == 0) return ctx.fail(missing_field(tag_key), v);
      Value tag = *v.begin();
      int index = resolve_tag<U>(tag, ctx);
      if (index < 0) return false;
      return read_variant(v, index, tag.index(), out, ctx);
    }
    return ctx.fail(invalid_type(v, std::string("internally tagged enum ") + std::string(S::name)),
                    v);
  }

  static void write(Writer& w, const U& u) {
    w.begin('{');
    w.next(true);
    w.key(S::tag_key);
    std::visit(
        [&]<class A>(const A& alt) {
          w.string(detail::union_tags<U>[u.value.index()]);
          write_members(w, alt, false);
        },
        u.value);
    w.end('}', false);
  }
};

// ---------------------------------------------------------------------------------------------
// Entry points.

namespace detail {
template <Union U>
bool check_top_tag(Value tag, std::string& error) {
  ReadCtx ctx;
  if (resolve_tag<U>(tag, ctx) >= 0) return true;
  error = std::move(ctx.error);
  return false;
}

Error read_error(std::string_view text, const ReadCtx& ctx);
}  // namespace detail

// Reads one whole JSON text as a T.
template <class T>
Result<T> read(std::string_view text) {
  Document doc;
  Status parsed;
  if constexpr (Union<T>) {
    static constexpr TopTag tag{UnionSchema<T>::tag_key, &detail::check_top_tag<T>};
    parsed = parse(text, doc, &tag);
  } else {
    parsed = parse(text, doc);
  }
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  T out{};
  ReadCtx ctx;
  if (!Codec<T>::read(Value(&doc, 0), out, ctx))
    return std::unexpected(detail::read_error(text, ctx));
  return out;
}

// Appends the compact JSON text of `v` to `out`.
template <class T>
void write(std::string& out, const T& v) {
  Writer w(out);
  Codec<T>::write(w, v);
}

// The compact JSON text of `v`.
template <class T>
std::string to_string(const T& v) {
  std::string out;
  out.reserve(128);
  write(out, v);
  return out;
}

// The JSON text of `v`, pretty-printed with two-space indentation and no final line end.
template <class T>
std::string to_pretty(const T& v) {
  std::string out;
  Writer w(out, true);
  Codec<T>::write(w, v);
  return out;
}

}  // namespace velmora::protocol::json
