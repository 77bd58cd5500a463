/*
 * Turns request paths into file names and opens those files for the server. static_name decodes
 * and checks the path, and open_static opens the result inside the UI folder and describes it with
 * size and content type. decode_segment serves the route parameters instead and has looser rules,
 * since its result is text and not a file name.
 */
#include "agent/api/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace velmora::api {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain; charset=utf-8"},
}};

}  // namespace

// Returns a relative name, or nothing if the path is refused. "/a//b%20c" becomes "a/b c";
// "/%2e%2e/x" is refused, because segments are checked after decoding.
std::optional<std::string> static_name(std::string_view path) {
  if (path == "/") return std::string("host.html");
  std::string out;
  out.reserve(path.size());
  bool segment_start = true;
  std::size_t segment_at = 0;
  auto segment_ok = [&] {
    std::string_view seg(out.data() + segment_at, out.size() - segment_at);
    return seg != "." && seg != "..";
  };
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '/') {
      // Also drops the leading slash, so the name never starts with one.
      if (segment_start) continue;  // an empty segment
      if (!segment_ok()) return std::nullopt;
      out += '/';
      segment_start = true;
      segment_at = out.size();
      continue;
    }
    if (c == '%') {
      if (i + 2 >= path.size()) return std::nullopt;
      int hi = hex_value(path[i + 1]);
      int lo = hex_value(path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
      // An encoded separator would otherwise add a folder level that the segment check never saw.
      if (c == '/' || c == '\\') return std::nullopt;
    }
    if (c == '\0') return std::nullopt;
    out += c;
    segment_start = false;
  }
  // The last segment has no slash after it, so it is checked here.
  if (!segment_start && !segment_ok()) return std::nullopt;
  if (out.empty()) return std::nullopt;
  return out;
}

// Works on one segment already split off, so "a%2Fb" gives the single value "a/b". Broken escapes
// and invalid UTF-8 give nothing.
std::optional<std::string> decode_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    int hi = i + 2 < segment.size() ? hex_value(segment[i + 1]) : -1;
    int lo = hi >= 0 ? hex_value(segment[i + 2]) : -1;
    if (lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view name) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  // The dot must lie in the last segment: "v1.js/readme" has no extension and gets the fallback
  // type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string ext = ascii_lower(name.substr(dot));
    for (const auto& [e, type] : kTypes)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::optional<StaticFile> open_static(const std::filesystem::path& folder,
                                      const std::string& name) {
  platform::Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  // O_NONBLOCK: a FIFO in the folder must not hold the worker in open().
  platform::Fd fd(
      platform::open_beneath(dir.get(), name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  // Checks the opened descriptor and not the name, so the file tested is the file served. Folders,
  // FIFOs and devices are turned away.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  StaticFile f{std::move(fd), static_cast<std::uint64_t>(st.st_size), content_type_for(name)};
  return f;
}

}  // namespace velmora::api
