// The file channel's frames: layouts, the writing form and the reading rules.
#include "protocol/file_msg.hpp"

#include <gtest/gtest.h>

namespace velmora::protocol {
namespace {

namespace fm = file_msg;
using Bytes = std::vector<std::uint8_t>;

// Takes each character as one raw byte, so an expected payload can be written as text. The range
// ends with the view, so no terminator gets into the frame.
Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
// Puts the JSON kind byte in front of the text and does not check the text, which lets the tests
// hand malformed JSON to decode_frame.
Bytes json_frame(std::string_view text) {
  Bytes b{kJsonFrame};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}
// Drops the kind byte and leaves the JSON text. The frame must hold at least one byte, since
// begin() + 1 would pass the end of an empty one; the caller reads at(0) first.
std::string text_of(const Bytes& frame) {
  return std::string(frame.begin() + 1, frame.end());
}

// Passes a decoding error on unchanged, otherwise takes the message out of the frame variant. The
// frame is local and gone on return, so the message must own its strings; a DataFrame, whose data
// is a view, could not be returned this way.
Result<FileMsg> decode_msg(std::string_view text) {
  Bytes frame = json_frame(text);
  auto f = decode_frame(frame);
  if (!f) return std::unexpected(f.error());
  return std::get<FileMsg>(*f);
}

// The tail of the unknown `op` error, searched for as one piece, so names, order and punctuation
// all count. An op that is added, renamed or moved has to be changed here too.
constexpr std::string_view kAllOps =
    "one of `list`, `drives`, `stat`, `mkdir`, `rename`, `delete`, `upload_start`, `upload_end`, "
    "`download_start`, `screenshot`, `cancel`, `reveal`, `fetch_start`, `list_result`, "
    "`drives_result`, `stat_result`, `ok`, `upload_ready`, `skipped`, `conflict`, "
    "`download_ready`, `download_end`, `error`, `fetch_ready`, `fetch_progress`, `fetch_end`, "
    "`fetch_failed`";

// The layout is the kind byte 2, the job number in four bytes with the highest first, then the
// payload up to the end of the frame. Job 258 is 0x0102, hence 0, 0, 1, 2; 0xA1B2C3D4 shows that
// all four bytes are used.
TEST(FileFrame, DataFrameLayout) {
  EXPECT_EQ(encode_data_frame(258, bytes("abc")), (Bytes{2, 0, 0, 1, 2, 'a', 'b', 'c'}));
  EXPECT_EQ(encode_data_frame(258, {}), (Bytes{2, 0, 0, 1, 2}));
  EXPECT_EQ(encode_data_frame(0xA1B2C3D4, {}), (Bytes{2, 0xA1, 0xB2, 0xC3, 0xD4}));

  Bytes with_payload{2, 0, 0, 1, 2, 'a', 'b', 'c'};
  auto f = decode_frame(with_payload);
  ASSERT_TRUE(f);
  auto& d = std::get<DataFrame>(*f);
  EXPECT_EQ(d.job, 258u);
  ASSERT_EQ(d.data.size(), 3u);
  // The payload starts at offset 5, after one kind byte and four job bytes. Comparing addresses
  // proves that it lies in the caller's buffer, which must therefore outlive the decoded frame.
  EXPECT_EQ(d.data.data(), with_payload.data() + 5);  // a view, not a copy

  Bytes empty_payload{2, 0, 0, 1, 2};
  f = decode_frame(empty_payload);
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<DataFrame>(*f).job, 258u);
  EXPECT_TRUE(std::get<DataFrame>(*f).data.empty());
}

// The kind is judged before the length: an empty frame counts as an unknown kind, and kind 3 is
// refused although its six bytes would be enough for a data header. Kind 2 with four bytes is one
// short of the five-byte header.
TEST(FileFrame, RefusesWhatIsNoFrame) {
  const std::pair<Bytes, std::string> cases[] = {
      {{}, "unknown frame kind"},
      {{0, '{', '}'}, "unknown frame kind"},
      {{3, 1, 2, 3, 4, 5}, "unknown frame kind"},
      {{2, 0, 0, 1}, "short data frame"},
  };
  for (const auto& [frame, error] : cases) {
    auto f = decode_frame(frame);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().what(), error);
  }
}

// The writer puts `op` first and then the fields in order, with no spaces. An absent on_conflict
// is written as null and not left out, and 18446744073709551615, the largest 64-bit value, must
// come out digit for digit, which a detour through double would spoil.
TEST(FileFrame, WritesCompactJsonInDeclarationOrder) {
  struct Case {
    FileMsg msg;
    std::string_view text;
  };
  const Case cases[] = {
      {fm::Ok{7}, R"({"op":"ok","req":7})"},
      {fm::List{1, "C:\\Users", false},
       R"({"op":"list","req":1,"path":"C:\\Users","show_hidden":false})"},
      {fm::UploadStart{2, "/a", 18446744073709551615u, 5, std::nullopt},
       R"({"op":"upload_start","req":2,"path":"/a","size":18446744073709551615,"mtime":5,"on_conflict":null})"},
      {fm::FetchStart{3, "https://x", "/b", 0, "rename"},
       R"({"op":"fetch_start","req":3,"url":"https://x","path":"/b","size":0,"on_conflict":"rename"})"},
      {fm::ListResult{4, "/", "/", {}},
       R"({"op":"list_result","req":4,"path":"/","sep":"/","entries":[]})"},
      {fm::ListResult{4, "/", "/", {Entry{"a\"b", EntryKind::Symlink, 1, 2, true}}},
       R"({"op":"list_result","req":4,"path":"/","sep":"/","entries":[{"name":"a\"b","kind":"symlink","size":1,"mtime":2,"hidden":true}]})"},
      {fm::DrivesResult{5, {}}, R"({"op":"drives_result","req":5,"drives":[]})"},
      {fm::DownloadEnd{9}, R"({"op":"download_end","job":9})"},
      {fm::FetchFailed{9, "io", "x\ny"},
       R"({"op":"fetch_failed","job":9,"code":"io","message":"x\ny"})"},
      {fm::UploadReady{1, 2, 3, true},
       R"({"op":"upload_ready","req":1,"job":2,"offset":3,"resumed":true})"},
  };
  // Each message goes both ways: the text is compared first, then the frame is decoded and must
  // equal the message it came from. The ASSERT lines stop before a failed result is dereferenced.
  for (const auto& c : cases) {
    auto frame = encode_json_frame(c.msg);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->at(0), kJsonFrame);
    EXPECT_EQ(text_of(*frame), c.text);
    auto back = decode_frame(*frame);
    ASSERT_TRUE(back) << back.error().what();
    EXPECT_EQ(std::get<FileMsg>(*back), c.msg) << c.text;
  }
  // The JSON text has 19 characters and the kind byte makes 20, so nothing else is added, such as
  // a length or a terminator.
  EXPECT_EQ(encode_json_frame(fm::Ok{7})->size(), 20u);
}

TEST(FileFrame, ReadsByTheRules) {
  struct Case {
    std::string_view text;
    std::optional<FileMsg> msg;  // none: refused
    std::string_view error;      // the refusal's start
  };
  // Members may come in any order and unknown ones are skipped, even nested. A missing show_hidden
  // is refused, while a missing on_conflict reads like null. The request number must be an integer
  // from 0 to 4294967295: one more is refused, and so is 1.0, because a number with a fraction or
  // exponent is not converted.
  const Case cases[] = {
      {R"({"req":3,"op":"stat","path":"C:\\"})", fm::Stat{3, "C:\\"}, ""},
      {R"({"req":3,"op":"stat","x":[1,{"y":null}],"path":"C:\\"})", fm::Stat{3, "C:\\"}, ""},
      {" \t\r\n{\"op\":\"ok\",\"req\":1} \n", fm::Ok{1}, ""},
      {R"({"op":"list","req":1,"path":"/"})", std::nullopt, "missing field `show_hidden`"},
      {R"({"op":"ok","req":1,"req":2})", std::nullopt, "duplicate field `req`"},
      {R"({"op":"ok","op":"ok","req":1})", std::nullopt, "duplicate field `op`"},
      {R"({"op":"upload_start","req":1,"path":"/a","size":1,"mtime":2})",
       fm::UploadStart{1, "/a", 1, 2, std::nullopt}, ""},
      {R"({"op":"upload_start","req":1,"path":"/a","size":1,"mtime":2,"on_conflict":null})",
       fm::UploadStart{1, "/a", 1, 2, std::nullopt}, ""},
      {R"({"op":"List","req":1})", std::nullopt, "unknown variant `List`, expected "},
      {R"({"op":"move","req":1})", std::nullopt, "unknown variant `move`, expected "},
      {R"({"req":1})", std::nullopt, "missing field `op`"},
      {R"({"op":"ok","req":-1})", std::nullopt, "invalid value: integer `-1`"},
      {R"({"op":"ok","req":4294967296})", std::nullopt, "invalid value: integer `4294967296`"},
      {R"({"op":"ok","req":1.0})", std::nullopt, "invalid type: floating point `1.0`"},
      {R"({"op":"ok","req":1e2})", std::nullopt, "invalid type: floating point"},
      {R"({"op":"ok","req":4294967295})", fm::Ok{4294967295u}, ""},
      {R"({"op":"stat_result","req":1,"exists":true,"is_dir":false,"size":18446744073709551615,"mtime":0})",
       fm::StatResult{1, true, false, 18446744073709551615u, 0}, ""},
      {R"({"op":"stat","req":1,"path":null})", std::nullopt, "invalid type: null"},
      {R"({"op":"list","req":1,"path":"/","show_hidden":0})", std::nullopt, "invalid type"},
      {R"({"op":"list_result","req":1,"path":"/","sep":"/","entries":[{"name":"a","kind":"folder","size":1,"mtime":1,"hidden":false}]})",
       std::nullopt, "unknown variant `folder`, expected one of `file`, `dir`, `symlink`, `drive`"},
      {R"({"op":"list_result","req":1,"path":"/","sep":"/","entries":[{"name":"a","kind":"dir","size":1,"mtime":1,"hidden":false,"z":1}]})",
       fm::ListResult{1, "/", "/", {Entry{"a", EntryKind::Dir, 1, 1, false}}}, ""},
      {R"({"op":"list_result","req":1,"path":"/","sep":"/","entries":[{"name":"a","kind":"dir","size":1,"mtime":1}]})",
       std::nullopt, "missing field `hidden`"},
      {R"({"op":"ok","req":1}x)", std::nullopt, "trailing characters"},
      {"", std::nullopt, "EOF while parsing a value"},
      {"  ", std::nullopt, "EOF while parsing a value"},
      {R"("ok")", std::nullopt, "invalid type"},
      {"null", std::nullopt, "invalid type"},
  };
  for (const auto& c : cases) {
    auto msg = decode_msg(c.text);
    if (c.msg) {
      ASSERT_TRUE(msg) << c.text << ": " << msg.error().what();
      EXPECT_EQ(*msg, *c.msg) << c.text;
    } else {
      ASSERT_FALSE(msg) << c.text;
      // Only the start is compared, so the table can leave out the long lists of expected names.
      // The position that ends the message is checked for presence alone on the next line.
      EXPECT_EQ(msg.error().what().substr(0, c.error.size()), c.error) << msg.error().what();
      EXPECT_NE(msg.error().what().find(" at line "), std::string::npos) << msg.error().what();
    }
  }
  // The table stops at `expected `, so the full list of ops is checked once here. `List` also
  // shows that op names are case-sensitive.
  auto unknown = decode_msg(R"({"op":"List","req":1})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().what().find(kAllOps), std::string::npos) << unknown.error().what();
}

// A reply gives 0 as its request number, so is_request() is what tells the two kinds apart.
// reply_number() is empty for DownloadEnd, which carries a job number and answers no request
// directly; its 3 must not be taken for a request number.
TEST(FileFrame, ReplyVariantsFromTheViewerDecode) {
  auto msg = decode_msg(R"({"op":"ok","req":1})");
  ASSERT_TRUE(msg);
  EXPECT_FALSE(msg->is_request());
  EXPECT_EQ(msg->request_number(), 0u);
  EXPECT_EQ(msg->reply_number(), 1u);
  FileMsg req = fm::Cancel{8, 2};
  EXPECT_TRUE(req.is_request());
  EXPECT_EQ(req.request_number(), 8u);
  EXPECT_EQ(FileMsg(fm::DownloadEnd{3}).reply_number(), std::nullopt);
}

}  // namespace
}  // namespace velmora::protocol
