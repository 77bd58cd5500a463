// The messages of a viewer session's "file" data channel and their frames.
//
// A frame is one whole binary message: kind 1 carries one FileMsg as JSON text, kind 2 carries a
// piece of a transfer job's content after the job number (u32, big-endian).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "protocol/json.hpp"

namespace velmora::protocol {

// A link has a kind of its own, so an entry of kind Symlink does not say whether its target is a
// file or a directory.
enum class EntryKind { File, Dir, Symlink, Drive };

struct Entry {
  std::string name;
  EntryKind kind = EntryKind::File;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  bool hidden = false;
  bool operator==(const Entry&) const = default;
};

namespace file_msg {

// Requests of the viewer.
struct List {
  // Every request carries such a number, and the replies that answer one repeat it.
  // FileMsg::request_number() gives 0 for anything that is not a request, so a request numbered 0
  // cannot be recognized by that number; is_request() can tell.
  std::uint32_t req = 0;
  std::string path;
  bool show_hidden = false;
  bool operator==(const List&) const = default;
};
struct Drives {
  std::uint32_t req = 0;
  bool operator==(const Drives&) const = default;
};
struct Stat {
  std::uint32_t req = 0;
  std::string path;
  bool operator==(const Stat&) const = default;
};
struct Mkdir {
  std::uint32_t req = 0;
  std::string path;
  bool operator==(const Mkdir&) const = default;
};
struct Rename {
  std::uint32_t req = 0;
  std::string from;
  std::string to;
  bool operator==(const Rename&) const = default;
};
struct Delete {
  std::uint32_t req = 0;
  std::string path;
  bool operator==(const Delete&) const = default;
};
struct UploadStart {
  std::uint32_t req = 0;
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  // Unset differs from an empty text. The type lists no permitted words, so the receiver has to
  // handle one it does not know.
  std::optional<std::string> on_conflict;
  bool operator==(const UploadStart&) const = default;
};
// Two numbers with different roles: req belongs to this request itself, job names the transfer
// that ends. UploadStart has no job yet; UploadReady supplies it.
struct UploadEnd {
  std::uint32_t req = 0;
  std::uint32_t job = 0;
  bool operator==(const UploadEnd&) const = default;
};
struct DownloadStart {
  std::uint32_t req = 0;
  std::string path;
  bool operator==(const DownloadStart&) const = default;
};
struct Screenshot {
  std::uint32_t req = 0;
  bool operator==(const Screenshot&) const = default;
};
// job names the transfer to cancel; req is the number of the Cancel itself, not of the request
// that started the transfer.
struct Cancel {
  std::uint32_t req = 0;
  std::uint32_t job = 0;
  bool operator==(const Cancel&) const = default;
};
struct Reveal {
  std::uint32_t req = 0;
  std::string path;
  bool operator==(const Reveal&) const = default;
};
// The last of the viewer's requests, at position 12 of the variant in FileMsg, which is_request()
// has as its upper limit.
struct FetchStart {
  std::uint32_t req = 0;
  std::string url;
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::string> on_conflict;
  bool operator==(const FetchStart&) const = default;
};

// Replies and events of the device.
struct ListResult {
  std::uint32_t req = 0;
  std::string path;
  // Sent once for the whole listing, as path is, while each entry has just its name.
  std::string sep;
  std::vector<Entry> entries;
  bool operator==(const ListResult&) const = default;
};
struct DrivesResult {
  std::uint32_t req = 0;
  std::vector<std::string> drives;
  bool operator==(const DrivesResult&) const = default;
};
// Look at exists first: with the initial values, a missing file has size 0, and so does an empty
// one that is there.
struct StatResult {
  std::uint32_t req = 0;
  bool exists = false;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  bool operator==(const StatResult&) const = default;
};
struct Ok {
  std::uint32_t req = 0;
  bool operator==(const Ok&) const = default;
};
struct UploadReady {
  std::uint32_t req = 0;
  std::uint32_t job = 0;
  // With an upload of 1000 bytes and an offset of 400, 600 bytes are left to send. resumed is a
  // flag of its own, so it need not be worked out from the offset.
  std::uint64_t offset = 0;
  bool resumed = false;
  bool operator==(const UploadReady&) const = default;
};
struct Skipped {
  std::uint32_t req = 0;
  bool operator==(const Skipped&) const = default;
};
// Like Skipped, it carries no job number, so there is no transfer that data frames or an UploadEnd
// could refer to.
struct Conflict {
  std::uint32_t req = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  bool operator==(const Conflict&) const = default;
};
// Gives the job number before any content, so the viewer can match the data frames, which carry
// job but not req.
struct DownloadReady {
  std::uint32_t req = 0;
  std::uint32_t job = 0;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  bool operator==(const DownloadReady&) const = default;
};
// Refers to the transfer by job alone. This and the fetch messages FetchProgress, FetchEnd and
// FetchFailed have no req, so reply_number() has none to give for them.
struct DownloadEnd {
  std::uint32_t job = 0;
  bool operator==(const DownloadEnd&) const = default;
};
// "error" on the wire.
struct ErrorReply {
  // Ties the failure to a request. FetchFailed has the same code and message but names a job, for
  // a fetch that had already been given its number.
  std::uint32_t req = 0;
  std::string code;
  std::string message;
  bool operator==(const ErrorReply&) const = default;
};
struct FetchReady {
  std::uint32_t req = 0;
  std::uint32_t job = 0;
  std::string name;
  bool operator==(const FetchReady&) const = default;
};
// done comes without a total; the size to compare it with was in the FetchStart.
struct FetchProgress {
  std::uint32_t job = 0;
  std::uint64_t done = 0;
  bool operator==(const FetchProgress&) const = default;
};
struct FetchEnd {
  std::uint32_t job = 0;
  bool operator==(const FetchEnd&) const = default;
};
struct FetchFailed {
  std::uint32_t job = 0;
  std::string code;
  std::string message;
  bool operator==(const FetchFailed&) const = default;
};

}  // namespace file_msg

struct FileMsg {
  // The order carries meaning: List is 0, FetchStart is 12 and ListResult is 13, and is_request()
  // compares the index with 12. A new request has to go before ListResult and raise that limit; a
  // new reply goes after FetchStart.
  std::variant<file_msg::List, file_msg::Drives, file_msg::Stat, file_msg::Mkdir, file_msg::Rename,
               file_msg::Delete, file_msg::UploadStart, file_msg::UploadEnd,
               file_msg::DownloadStart, file_msg::Screenshot, file_msg::Cancel, file_msg::Reveal,
               file_msg::FetchStart, file_msg::ListResult, file_msg::DrivesResult,
               file_msg::StatResult, file_msg::Ok, file_msg::UploadReady, file_msg::Skipped,
               file_msg::Conflict, file_msg::DownloadReady, file_msg::DownloadEnd,
               file_msg::ErrorReply, file_msg::FetchReady, file_msg::FetchProgress,
               file_msg::FetchEnd, file_msg::FetchFailed>
      value;

  // Lets a function that returns or takes a FileMsg be given a plain file_msg::Ok. The constraint
  // rejects types the variant cannot be built from at the call, and not inside the constructor.
  template <class T>
  requires std::is_constructible_v<decltype(value), T> FileMsg(T v)
      : value(std::move(v)) {}  // NOLINT: implicit from each variant
  // Declaring the constructor above removes the implicit default one, so it is asked for here. The
  // result holds a List numbered 0 and therefore counts as a request.
  FileMsg() = default;

  // Positions 0..12 are the viewer's requests.
  bool is_request() const { return value.index() <= 12; }
  // The request number of a request; 0 for replies and events.
  std::uint32_t request_number() const;
  // The request number a reply or event carries, if its variant has one.
  std::optional<std::uint32_t> reply_number() const;
  bool operator==(const FileMsg&) const = default;
};

inline constexpr std::uint8_t kJsonFrame = 1;
inline constexpr std::uint8_t kDataFrame = 2;
// One byte for the kind and four for the job number. Job 258 gives the bytes 2, 0, 0, 1, 2 and
// then the content.
inline constexpr std::size_t kDataFrameHeader = 5;

// What decode_frame yields: a message, or a view of a data frame's payload into the received
// bytes (valid while they are).
struct DataFrame {
  // 32 bits wide, like the job members of the messages, to match the four bytes in the frame. data
  // owns nothing: copy it if it has to outlive the received buffer.
  std::uint32_t job = 0;
  std::span<const std::uint8_t> data;
};
using FileFrame = std::variant<FileMsg, DataFrame>;

// Returns a Result because encoding can fail, so callers have to check it; encode_data_frame below
// has no error to report.
Result<std::vector<std::uint8_t>> encode_json_frame(const FileMsg& msg);
std::vector<std::uint8_t> encode_data_frame(std::uint32_t job, std::span<const std::uint8_t> data);
// The bytes have to stay alive and unchanged while a DataFrame from the result is in use. A
// FileMsg owns its strings and does not depend on them.
Result<FileFrame> decode_frame(std::span<const std::uint8_t> bytes);

}  // namespace velmora::protocol

namespace velmora::protocol::json {

template <>
struct EnumSchema<EntryKind> {
  // In the order of EntryKind: Symlink is 2 and names[2] is "symlink".
  static constexpr std::array<std::string_view, 4> names{"file", "dir", "symlink", "drive"};
};

template <>
struct RecordSchema<Entry> {
  using T = Entry;
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields =
      std::tuple{field<&T::name>("name"), field<&T::kind>("kind"), field<&T::size>("size"),
                 field<&T::mtime>("mtime"), field<&T::hidden>("hidden")};
};

// The parameter is called Type because T is needed for the alias that the field arguments use, as
// in &T::req; a parameter named T would be replaced there. No semicolon ends the macro, so each
// use has to add one.
#define VELMORA_FILE_RECORD(Type, ...)                      \
  template <>                                               \
  struct RecordSchema<file_msg::Type> {                     \
    using T = file_msg::Type;                               \
    static constexpr std::string_view name = #Type;         \
    static constexpr auto fields = std::tuple{__VA_ARGS__}; \
  }

VELMORA_FILE_RECORD(List, field<&T::req>("req"), field<&T::path>("path"),
                    field<&T::show_hidden>("show_hidden"));
VELMORA_FILE_RECORD(Drives, field<&T::req>("req"));
VELMORA_FILE_RECORD(Stat, field<&T::req>("req"), field<&T::path>("path"));
VELMORA_FILE_RECORD(Mkdir, field<&T::req>("req"), field<&T::path>("path"));
VELMORA_FILE_RECORD(Rename, field<&T::req>("req"), field<&T::from>("from"), field<&T::to>("to"));
VELMORA_FILE_RECORD(Delete, field<&T::req>("req"), field<&T::path>("path"));
// on_conflict is the only field marked optional here, matching its std::optional member;
// FetchStart does the same.
VELMORA_FILE_RECORD(UploadStart, field<&T::req>("req"), field<&T::path>("path"),
                    field<&T::size>("size"), field<&T::mtime>("mtime"),
                    field<&T::on_conflict>("on_conflict", Presence::Optional));
VELMORA_FILE_RECORD(UploadEnd, field<&T::req>("req"), field<&T::job>("job"));
VELMORA_FILE_RECORD(DownloadStart, field<&T::req>("req"), field<&T::path>("path"));
VELMORA_FILE_RECORD(Screenshot, field<&T::req>("req"));
VELMORA_FILE_RECORD(Cancel, field<&T::req>("req"), field<&T::job>("job"));
VELMORA_FILE_RECORD(Reveal, field<&T::req>("req"), field<&T::path>("path"));
VELMORA_FILE_RECORD(FetchStart, field<&T::req>("req"), field<&T::url>("url"),
                    field<&T::path>("path"), field<&T::size>("size"),
                    field<&T::on_conflict>("on_conflict", Presence::Optional));
VELMORA_FILE_RECORD(ListResult, field<&T::req>("req"), field<&T::path>("path"),
                    field<&T::sep>("sep"), field<&T::entries>("entries"));
VELMORA_FILE_RECORD(DrivesResult, field<&T::req>("req"), field<&T::drives>("drives"));
VELMORA_FILE_RECORD(StatResult, field<&T::req>("req"), field<&T::exists>("exists"),
                    field<&T::is_dir>("is_dir"), field<&T::size>("size"),
                    field<&T::mtime>("mtime"));
VELMORA_FILE_RECORD(Ok, field<&T::req>("req"));
VELMORA_FILE_RECORD(UploadReady, field<&T::req>("req"), field<&T::job>("job"),
                    field<&T::offset>("offset"), field<&T::resumed>("resumed"));
VELMORA_FILE_RECORD(Skipped, field<&T::req>("req"));
VELMORA_FILE_RECORD(Conflict, field<&T::req>("req"), field<&T::size>("size"),
                    field<&T::mtime>("mtime"));
VELMORA_FILE_RECORD(DownloadReady, field<&T::req>("req"), field<&T::job>("job"),
                    field<&T::name>("name"), field<&T::size>("size"), field<&T::mtime>("mtime"));
VELMORA_FILE_RECORD(DownloadEnd, field<&T::job>("job"));
template <>
struct RecordSchema<file_msg::ErrorReply> {
  using T = file_msg::ErrorReply;
  // Written by hand because the macro would take "ErrorReply" from the type's name.
  static constexpr std::string_view name = "Error";
  static constexpr auto fields =
      std::tuple{field<&T::req>("req"), field<&T::code>("code"), field<&T::message>("message")};
};
VELMORA_FILE_RECORD(FetchReady, field<&T::req>("req"), field<&T::job>("job"),
                    field<&T::name>("name"));
VELMORA_FILE_RECORD(FetchProgress, field<&T::job>("job"), field<&T::done>("done"));
VELMORA_FILE_RECORD(FetchEnd, field<&T::job>("job"));
// Starts with job where the schema of ErrorReply starts with req; the other two keys are the same.
VELMORA_FILE_RECORD(FetchFailed, field<&T::job>("job"), field<&T::code>("code"),
                    field<&T::message>("message"));

#undef VELMORA_FILE_RECORD

template <>
struct UnionSchema<FileMsg> {
  static constexpr std::string_view name = "FileMsg";
  // The tag key is "op" here, not "type" as in the other two unions, so a reader for one channel
  // cannot be pointed at another's text.
  static constexpr std::string_view tag_key = "op";
};

}  // namespace velmora::protocol::json
