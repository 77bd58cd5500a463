// Reads arbitrary bytes as the clipboard values other programs hand over (HTML, STRING and
// COMPOUND_TEXT) and puts a value through the viewer's size limits. The first byte picks the
// conversion; the text conversions always give valid UTF-8, and the limits keep what they say.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "agent/desktop/clipboard.hpp"
#include "agent/desktop/src/text_property.hpp"
#include "base/utf8.hpp"

using namespace velmora;
using namespace velmora::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text;
  switch (pick % 3) {
    case 0: {
      const bool bom = bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
      text = x11::html_to_utf8(bytes);
      // UTF-16 is converted; other bytes stay as they are.
      if (bom ? !valid_utf8(text) : text != bytes) std::abort();
      break;
    }
    case 1:
      text = x11::latin1_to_utf8(bytes);
      if (!valid_utf8(text)) std::abort();
      break;
    default:
      text = x11::compound_text_to_utf8(bytes);
      if (!valid_utf8(text)) std::abort();
      break;
  }
  // A value of the converted text with the input as its html, within a limit from the first byte.
  const std::size_t limit = pick;
  ClipboardValue value{text, bytes};
  auto limited = limit_clipboard(value, limit);
  if (const auto* kept = std::get_if<ClipboardValue>(&limited)) {
    if (kept->text != value.text || kept->text.empty()) std::abort();
    const std::size_t html = kept->html ? kept->html->size() : 0;
    if (kept->text.size() + html > limit) std::abort();
  } else if (std::holds_alternative<ClipboardEmpty>(limited)) {
    if (!value.text.empty()) std::abort();
  } else if (value.text.size() <= limit) {
    std::abort();
  }
  if (keep_html_if(value, false).html) std::abort();
  return 0;
}
