#include "protocol/json.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

namespace velmora::protocol::json {

namespace {

constexpr std::uint32_t kMaxDepth = 127;

// A pointer iterator that publishes how far the parser has read, so that the SAX handler
// knows the byte offset of each event.
class TrackingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    *mark_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator t = *this;
    ++*this;
    return t;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char** mark_ = nullptr;
};

class Builder {
 public:
  using json_t = nlohmann::json;

  Builder(std::string_view text, Document& doc, const TopTag* tag)
      : text_(text), cursor_(text.data()), doc_(doc), tag_(tag) {
    doc_.nodes.reserve(16);
  }

  const char** cursor() { return &cursor_; }
  const std::string& error() const { return error_; }
  std::uint32_t error_offset() const { return error_offset_; }

  bool null() { return scalar(Kind::Null); }
  bool boolean(bool v) {
    Node& n = push(Kind::Bool);
    n.boolean = v;
    return finish_scalar();
  }
  bool number_integer(json_t::number_integer_t v) {
    Node& n = push(v < 0 ? Kind::Int : Kind::Uint);
    n.i = v;
    return finish_scalar();
  }
  bool number_unsigned(json_t::number_unsigned_t v) {
    Node& n = push(Kind::Uint);
    n.u = v;
    return finish_scalar();
  }
  bool number_float(json_t::number_float_t v, const std::string& text) {
    Node& n = push(Kind::Float);
    n.d = v;
    n.text = text;
    return finish_scalar();
  }
  bool string(std::string& v) {
    Node& n = push(Kind::String);
    n.text = std::move(v);
    return finish_scalar();
  }
  bool binary(json_t::binary_t&) { return scalar(Kind::Null); }

  bool start_object(std::size_t) { return open(Kind::Object); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (tag_ && stack_.size() == 1 && doc_.nodes[0].kind == Kind::Object && k == tag_->key) {
      if (tag_seen_) return fail(duplicate_field(tag_->key));
      tag_seen_ = true;
      expect_tag_ = true;
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    error_offset_ = static_cast<std::uint32_t>(position);
    error_ = syntax_message(ex.what(), last_token, position);
    return false;
  }

 private:
  Node& push(Kind kind) {
    if (!stack_.empty()) {
      Node& parent = doc_.nodes[stack_.back()];
      ++parent.count;
      // A member of the top-level array in first place is the tag.
      if (tag_ && stack_.size() == 1 && parent.kind == Kind::Array && parent.count == 1)
        expect_tag_ = true;
    }
    Node& n = doc_.nodes.emplace_back();
    n.kind = kind;
    if (!stack_.empty() && doc_.nodes[stack_.back()].kind == Kind::Object) n.key = std::move(key_);
    return n;
  }

  bool scalar(Kind kind) {
    push(kind);
    return finish_scalar();
  }

  bool finish_scalar() {
    auto index = static_cast<std::uint32_t>(doc_.nodes.size() - 1);
    Node& n = doc_.nodes[index];
    n.end = index + 1;
    n.offset = offset();
    return check_tag(index);
  }

  bool open(Kind kind) {
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    push(kind);
    auto index = static_cast<std::uint32_t>(doc_.nodes.size() - 1);
    if (!check_tag(index)) return false;
    stack_.push_back(index);
    return true;
  }

  bool close() {
    std::uint32_t index = stack_.back();
    stack_.pop_back();
    Node& n = doc_.nodes[index];
    n.end = static_cast<std::uint32_t>(doc_.nodes.size());
    n.offset = offset();
    if (stack_.empty()) done_ = true;
    return true;
  }

  bool check_tag(std::uint32_t index) {
    if (stack_.empty() && doc_.nodes[index].kind != Kind::Object &&
        doc_.nodes[index].kind != Kind::Array)
      done_ = true;
    if (!expect_tag_) return true;
    expect_tag_ = false;
    std::string message;
    // A container tag is judged before its contents are read.
    doc_.nodes[index].offset = offset();
    if (!tag_->check(Value(&doc_, index), message)) return fail(std::move(message));
    return true;
  }

  bool fail(std::string message) {
    error_ = std::move(message);
    error_offset_ = offset();
    return false;
  }

  std::uint32_t offset() const { return static_cast<std::uint32_t>(cursor_ - text_.data()); }

  // The parser's syntax errors, in the wording the program's peers know.
  std::string syntax_message(std::string_view what, std::string_view last_token,
                             std::size_t position) const {
    auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    if (done_) return "trailing characters";
    bool in_object = !stack_.empty() && doc_.nodes[stack_.back()].kind == Kind::Object;
    bool in_array = !stack_.empty() && doc_.nodes[stack_.back()].kind == Kind::Array;
    if (has("missing closing quote")) return "EOF while parsing a string";
    if (has("unexpected end of input")) {
      if (has("while parsing value")) return "EOF while parsing a value";
      if (in_object) return "EOF while parsing an object";
      if (in_array) return "EOF while parsing a list";
      return "EOF while parsing a value";
    }
    if (has("control character"))
      return "control character (\\u0000-\\u001F) found while parsing a string";
    if (has("must be followed by 4 hex digits") || has("forbidden character after backslash"))
      return "invalid escape";
    if (has("surrogate U+DC00..U+DFFF must follow")) return "lone leading surrogate in hex escape";
    if (has("surrogate") || has("ill-formed UTF-8")) return "invalid unicode code point";
    if (has("invalid number")) return "invalid number";
    if (has("number overflow")) return "number out of range";
    if (has("invalid literal")) {
      // The literal starts after the last separator before the position.
      std::size_t start = std::min(position, text_.size());
      if (start > 0) --start;
      while (start > 0 && std::isalpha(static_cast<unsigned char>(text_[start - 1])))
        --start;
      char c = start < text_.size() ? text_[start] : '\0';
      return (c == 't' || c == 'f' || c == 'n') ? "expected ident" : "expected value";
    }
    if (has("while parsing object key")) {
      return last_token.ends_with('}') ? "trailing comma" : "key must be a string";
    }
    if (has("while parsing object separator")) return "expected `:`";
    if (has("while parsing object")) return "expected `,` or `}`";
    if (has("while parsing array")) return "expected `,` or `]`";
    if (has("while parsing value") && last_token.ends_with(']') && in_array &&
        doc_.nodes[stack_.back()].count > 0)
      return "trailing comma";
    return "expected value";
  }

  std::string_view text_;
  const char* cursor_;
  Document& doc_;
  const TopTag* tag_;
  std::vector<std::uint32_t> stack_;
  std::string key_;
  std::string error_;
  std::uint32_t error_offset_ = 0;
  bool tag_seen_ = false;
  bool expect_tag_ = false;
  bool done_ = false;
};

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
  }
  out.append(s.data() + start, s.size() - start);
}

std::string float_text(double d) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

Status parse(std::string_view text, Document& doc, const TopTag* tag) {
  doc.nodes.clear();
  // A byte-order mark is not white space.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(Error(at_position("expected value", text, 1)));
  Builder builder(text, doc, tag);
  TrackingIterator first(text.data(), builder.cursor());
  TrackingIterator last(text.data() + text.size(), builder.cursor());
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder);
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  }
  if (!ok)
    return std::unexpected(Error(at_position(builder.error(), text, builder.error_offset())));
  return {};
}

std::string at_position(std::string_view message, std::string_view text, std::uint32_t offset) {
  if (offset > text.size()) offset = static_cast<std::uint32_t>(text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = offset - line_start;
  if (column == 0 && offset < text.size()) column = 1;
  std::string out(message);
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

std::string path_of(const Document& doc, std::uint32_t index) {
  std::string out;
  std::uint32_t at = 0;
  while (at < index && at < doc.nodes.size()) {
    const Node& parent = doc.nodes[at];
    std::uint32_t child = at + 1;
    std::uint32_t position = 0;
    while (child < parent.end && doc.nodes[child].end <= index) {
      child = doc.nodes[child].end;
      ++position;
    }
    if (child >= parent.end) break;
    if (parent.kind == Kind::Object) {
      if (!out.empty()) out += '.';
      out += doc.nodes[child].key;
    } else {
      out += '[';
      out += std::to_string(position);
      out += ']';
    }
    at = child;
  }
  return out;
}

std::string describe(Value v) {
  const Node& n = v.node();
  switch (n.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return n.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Int:
      return "integer `" + std::to_string(n.i) + "`";
    case Kind::Uint:
      return "integer `" + std::to_string(n.u) + "`";
    case Kind::Float:
      return "floating point `" + float_text(n.d) + "`";
    case Kind::String: {
      std::string s = "string \"";
      append_escaped(s, n.text);
      s += '"';
      return s;
    }
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

std::string invalid_type(Value v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string invalid_value(Value v, std::string_view expected) {
  return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string one_of(const std::string_view* names, std::size_t n) {
  std::string out;
  if (n == 0) return "there are no variants";
  if (n == 1) return "`" + std::string(names[0]) + "`";
  if (n == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string unknown_variant(std::string_view found, const std::string_view* names, std::size_t n) {
  return "unknown variant `" + std::string(found) + "`, expected " + one_of(names, n);
}

std::string unknown_field(std::string_view found, const std::string_view* names, std::size_t n) {
  return "unknown field `" + std::string(found) + "`, expected " +
         (n == 0 ? std::string("there are no fields") : one_of(names, n));
}

std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

int find_name(std::string_view text, const std::string_view* names, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (names[i] == text) return static_cast<int>(i);
  }
  return -1;
}

int read_enum(Value v, const std::string_view* names, std::size_t n, ReadCtx& ctx) {
  if (v.kind() == Kind::String) {
    int i = find_name(v.str(), names, n);
    if (i < 0) ctx.fail(unknown_variant(v.str(), names, n), v);
    return i;
  }
  if (v.kind() == Kind::Object) {
    if (v.size() != 1) {
      ctx.fail(invalid_value(v, "map with a single key"), v);
      return -1;
    }
    Value m = *v.begin();
    int i = find_name(m.key(), names, n);
    if (i < 0) {
      ctx.fail(unknown_variant(m.key(), names, n), m);
      return -1;
    }
    bool unit = m.is_null() || (m.kind() == Kind::Object && m.size() == 0);
    if (!unit) {
      ctx.fail(invalid_type(m, "unit variant"), m);
      return -1;
    }
    return i;
  }
  ctx.fail(invalid_type(v, "string or map"), v);
  return -1;
}

void Writer::uint(std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::sint(std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::number(double v) {
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  // "-0" would read back as the integer 0.
  if (v == 0 && std::signbit(v)) {
    out_ += "-0.0";
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::string(std::string_view s) {
  write_string(out_, s);
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  append_escaped(out, s);
  out += '"';
}

bool Codec<nlohmann::json>::read(Value v, nlohmann::json& out, ReadCtx& ctx) {
  const Node& n = v.node();
  switch (n.kind) {
    case Kind::Null:
      out = nullptr;
      return true;
    case Kind::Bool:
      out = n.boolean;
      return true;
    case Kind::Int:
      out = n.i;
      return true;
    case Kind::Uint:
      out = n.u;
      return true;
    case Kind::Float:
      out = n.d;
      return true;
    case Kind::String:
      out = n.text;
      return true;
    case Kind::Array:
      out = nlohmann::json::array();
      for (Value e : v) {
        if (!read(e, out.emplace_back(), ctx)) return false;
      }
      return true;
    case Kind::Object:
      out = nlohmann::json::object();
      for (Value m : v) {
        if (!read(m, out[m.key()], ctx)) return false;
      }
      return true;
  }
  return false;
}

void Codec<nlohmann::json>::write(Writer& w, const nlohmann::json& j) {
  using t = nlohmann::json::value_t;
  switch (j.type()) {
    case t::null:
    case t::discarded:
    case t::binary:
      w.null();
      return;
    case t::boolean:
      w.boolean(j.get<bool>());
      return;
    case t::number_integer:
      w.sint(j.get<std::int64_t>());
      return;
    case t::number_unsigned:
      w.uint(j.get<std::uint64_t>());
      return;
    case t::number_float:
      w.number(j.get<double>());
      return;
    case t::string:
      w.string(j.get_ref<const std::string&>());
      return;
    case t::array: {
      w.begin('[');
      bool first = true;
      for (const auto& e : j) {
        w.next(first);
        first = false;
        write(w, e);
      }
      w.end(']', j.empty());
      return;
    }
    case t::object: {
      // The object's map keeps its keys in ascending byte order.
      w.begin('{');
      bool first = true;
      for (const auto& [k, e] : j.items()) {
        w.next(first);
        first = false;
        w.key(k);
        write(w, e);
      }
      w.end('}', j.empty());
      return;
    }
  }
}

namespace detail {

Error read_error(std::string_view text, const ReadCtx& ctx) {
  if (!ctx.positioned) return Error(ctx.error);
  return Error(at_position(ctx.error, text, ctx.offset));
}

}  // namespace detail

}  // namespace velmora::protocol::json
