#include "agent/desktop/src/text_property.hpp"

#include <unicode/unistr.h>

#include <cstdint>

#include "base/utf8.hpp"

namespace velmora::desktop::x11 {
namespace {

// A designated character set and how its bytes are fed to an ICU converter.
struct Charset {
  const char* converter;  // null: ASCII
  int width;              // bytes per character: 1 or 2
  bool single_shift;      // EUC-JP half-width katakana, prefixed with 0x8E
};

constexpr Charset kAscii{nullptr, 1, false};
constexpr Charset kLatin1{"ISO-8859-1", 1, false};
constexpr Charset kUnknown{"", 1, false};

Charset set94(char f) {
  switch (f) {
    case 'B':
    case 'J':
      return kAscii;
    case 'I':
      return {"EUC-JP", 1, true};
    default:
      return kUnknown;
  }
}

Charset set96(char f) {
  switch (f) {
    case 'A':
      return kLatin1;
    case 'B':
      return {"ISO-8859-2", 1, false};
    case 'C':
      return {"ISO-8859-3", 1, false};
    case 'D':
      return {"ISO-8859-4", 1, false};
    case 'F':
      return {"ISO-8859-7", 1, false};
    case 'G':
      return {"ISO-8859-6", 1, false};
    case 'H':
      return {"ISO-8859-8", 1, false};
    case 'L':
      return {"ISO-8859-5", 1, false};
    case 'M':
      return {"ISO-8859-9", 1, false};
    case 'b':
      return {"ISO-8859-15", 1, false};
    default:
      return kUnknown;
  }
}

Charset set94x94(char f) {
  switch (f) {
    case 'A':
      return {"GB2312", 2, false};
    case 'B':
      return {"EUC-JP", 2, false};
    case 'C':
      return {"windows-949-2000", 2, false};
    default:
      return {"", 2, false};
  }
}

class Decoder {
 public:
  explicit Decoder(std::string_view in) : in_(in) {}

  std::string run() {
    while (pos_ < in_.size()) {
      auto b = static_cast<unsigned char>(in_[pos_]);
      if (b == 0x1B) {
        escape();
      } else if (b == 0x9B) {
        control_sequence();
      } else if (b < 0x20 || b == 0x7F) {
        flush();
        out_.append(static_cast<UChar>(b));
        ++pos_;
      } else if (b >= 0x80 && b < 0xA0) {
        ++pos_;  // other C1 controls carry no text
      } else {
        take(b >= 0x80 ? gr_ : gl_, b >= 0x80);
      }
    }
    flush();
    std::string utf8;
    out_.toUTF8String(utf8);
    return utf8;
  }

 private:
  void bad() { out_.append(static_cast<UChar>(0xFFFD)); }

  // Collects one character of the set in use for its side.
  void take(const Charset& cs, bool right) {
    if (run_cs_ != &cs) {
      flush();
      run_cs_ = &cs;
    }
    const int n = cs.width;
    if (pos_ + static_cast<std::size_t>(n) > in_.size()) {
      pos_ = in_.size();
      flush();
      bad();
      return;
    }
    for (int i = 0; i < n; ++i) {
      auto b = static_cast<unsigned char>(in_[pos_ + static_cast<std::size_t>(i)]);
      if ((b >= 0x80) != right || (b & 0x7F) < 0x20) {
        ++pos_;
        flush();
        bad();
        return;
      }
    }
    if (cs.single_shift) run_.push_back('\x8E');
    for (int i = 0; i < n; ++i) {
      auto b = static_cast<unsigned char>(in_[pos_++]);
      run_.push_back(static_cast<char>(cs.converter ? (b | 0x80) : (b & 0x7F)));
    }
  }

  void flush() {
    if (run_.empty() || !run_cs_) {
      run_.clear();
      return;
    }
    if (!run_cs_->converter) {
      out_.append(
          icu::UnicodeString(run_.data(), static_cast<std::int32_t>(run_.size()), "US-ASCII"));
    } else if (*run_cs_->converter == '\0') {
      for (std::size_t i = 0; i < run_.size(); i += static_cast<std::size_t>(run_cs_->width))
        bad();
    } else {
      out_.append(icu::UnicodeString(run_.data(), static_cast<std::int32_t>(run_.size()),
                                     run_cs_->converter));
    }
    run_.clear();
  }

  // ESC I... F: designations and segments.
  void escape() {
    flush();
    std::size_t p = pos_ + 1;
    std::string inter;
    while (p < in_.size() && in_[p] >= 0x20 && in_[p] <= 0x2F)
      inter.push_back(in_[p++]);
    if (p >= in_.size()) {
      pos_ = in_.size();
      bad();
      return;
    }
    char f = in_[p++];
    pos_ = p;
    if (inter == "(") {
      gl_ = set94(f);
    } else if (inter == ")") {
      gr_ = set94(f);
    } else if (inter == "-") {
      gr_ = set96(f);
    } else if (inter == "$(" || inter == "$") {
      gl_ = set94x94(f);
    } else if (inter == "$)") {
      gr_ = set94x94(f);
    } else if (inter == "%" && f == 'G') {
      utf8_segment();
    } else if (inter.size() == 2 && inter[0] == '%' && inter[1] == '/') {
      extended_segment();
    } else if (inter == "%" && f == '@') {
      // end of a UTF-8 segment outside one: nothing to do
    } else {
      bad();
    }
  }

  // ESC % G ... ESC % @
  void utf8_segment() {
    std::size_t end = in_.find("\x1B%@", pos_);
    std::string_view seg = in_.substr(pos_, end == std::string_view::npos ? in_.npos : end - pos_);
    out_.append(icu::UnicodeString::fromUTF8(
        icu::StringPiece(seg.data(), static_cast<std::int32_t>(seg.size()))));
    pos_ = end == std::string_view::npos ? in_.size() : end + 3;
  }

  // ESC % / F M L name STX bytes: a counted segment; only UTF-8 ones are understood.
  void extended_segment() {
    if (pos_ + 2 > in_.size()) {
      pos_ = in_.size();
      bad();
      return;
    }
    std::size_t len = (static_cast<unsigned char>(in_[pos_]) & 0x7F) * 128u +
                      (static_cast<unsigned char>(in_[pos_ + 1]) & 0x7F);
    pos_ += 2;
    std::string_view seg = in_.substr(pos_, len);
    pos_ = std::min(in_.size(), pos_ + len);
    std::size_t stx = seg.find('\x02');
    if (stx == std::string_view::npos) {
      bad();
      return;
    }
    std::string name(seg.substr(0, stx));
    for (char& c : name)
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string_view body = seg.substr(stx + 1);
    if (name == "iso10646-1" || name == "utf-8") {
      out_.append(icu::UnicodeString::fromUTF8(
          icu::StringPiece(body.data(), static_cast<std::int32_t>(body.size()))));
    } else {
      bad();
    }
  }

  // CSI ... F (direction changes): skipped.
  void control_sequence() {
    flush();
    ++pos_;
    while (pos_ < in_.size() && static_cast<unsigned char>(in_[pos_]) >= 0x20 &&
           static_cast<unsigned char>(in_[pos_]) <= 0x3F)
      ++pos_;
    if (pos_ < in_.size()) ++pos_;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  Charset gl_ = kAscii;
  Charset gr_ = kLatin1;
  const Charset* run_cs_ = nullptr;
  std::string run_;
  icu::UnicodeString out_;
};

}  // namespace

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes)
    append_utf8(out, c);
  return out;
}

std::string compound_text_to_utf8(std::string_view bytes) {
  return Decoder(bytes).run();
}

std::string html_to_utf8(std::string bytes) {
  auto starts = [&](std::string_view bom) { return bytes.starts_with(bom); };
  const char* cs = starts("\xFF\xFE") ? "UTF-16LE" : starts("\xFE\xFF") ? "UTF-16BE" : nullptr;
  if (!cs) return bytes;
  icu::UnicodeString u(bytes.data() + 2, static_cast<std::int32_t>(bytes.size() - 2), cs);
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace velmora::desktop::x11
