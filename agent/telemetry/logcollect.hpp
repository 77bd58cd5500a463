// Log collection: the recent ends of the owner's log files, decoded, cleaned and cut into parts
// for the server. Patterns are full paths whose file name may hold "*" and date placeholders.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/ui.hpp"

namespace velmora::telemetry {

struct LogTail {
  std::string text;
  std::uint64_t bytes = 0;  // read from the file, before decoding
  bool truncated = false;   // the file's beginning was not read
};

// One part of a collection, in sending order: lines of one file of one source.
struct LogPart {
  std::string source;  // the source's label
  std::string file;
  std::vector<std::string> lines;
};

struct LogCollection {
  std::vector<LogPart> parts;
  std::uint32_t files = 0;
  std::uint32_t lines = 0;
  std::uint64_t bytes = 0;  // read from the files, before decoding
  bool truncated = false;
};

// The first fault of a log-file list or of one pattern, as the owner reads it; nothing if fine.
std::optional<std::string> validate_log_files(const std::vector<protocol::LogFile>& list);
std::optional<std::string> check_log_path(std::string_view pattern);

// Whether the first `count` entries of both lists are byte-equal.
bool same_log_files(const std::vector<protocol::LogFile>& a,
                    const std::vector<protocol::LogFile>& b, std::size_t count);

// Reads the ends of the matching files of the last `days` local days (1 to 7).
LogCollection collect_logs(const std::vector<protocol::LogFile>& list, std::uint32_t days);

// The files a pattern names, newest first, at most 31. `cutoff` limits undated "*" patterns.
std::vector<std::filesystem::path> expand_log_pattern(
    std::string_view pattern, std::chrono::year_month_day today, std::uint32_t days,
    std::optional<std::chrono::system_clock::time_point> cutoff);

std::string render_date_pattern(std::string_view name_pattern, std::chrono::year_month_day date);

// Case-insensitive match where "*" stands for any run of characters.
bool match_file_name(std::string_view pattern, std::string_view name);

// The last `limit` bytes of a regular file, decoded; a partial first line is dropped.
Result<LogTail> read_log_tail(const std::filesystem::path& path, std::uint64_t limit);

// UTF-8 (with or without a mark), UTF-16 with a mark, else EUC-KR, else lossy UTF-8.
std::string decode_log_bytes(std::string_view bytes);

}  // namespace velmora::telemetry
