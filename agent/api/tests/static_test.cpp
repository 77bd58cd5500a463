// The web-page folder: names decoded once, nothing outside the folder, no links, files only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/api/static_files.hpp"
#include "api_fixture.hpp"

namespace velmora::api {
namespace {

using testing::HostUiFixture;

// An expected nullopt means the path is refused. Decoding happens before the check for dot
// segments: "/%2e%2e/x" becomes "../x" and is refused, while "/%252e%252e/x" becomes the harmless
// literal name "%2e%2e/x". Empty segments are dropped, so "/a//b" gives "a/b", but "//" leaves no
// name and is refused although "/" maps to the start page.
TEST(StaticName, DecodesOnceAndRefusesEscapes) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  } cases[] = {
      {"/", "host.html"},
      {"/notice.html", "notice.html"},
      {"/a/b.js", "a/b.js"},
      {"/caf%C3%A9.html", "caf\xC3\xA9.html"},
      {"/%252e%252e/x", "%2e%2e/x"},  // decoded once only
      {"/a//b", "a/b"},
      {"/..", std::nullopt},
      {"/../x", std::nullopt},
      {"/a/./b", std::nullopt},
      {"/a/..", std::nullopt},
      {"/%2e%2e/x", std::nullopt},
      {"/%2E%2e/x", std::nullopt},
      {"/.%2e/x", std::nullopt},
      {"/a%2Fb", std::nullopt},
      {"/a%2fb", std::nullopt},
      {"/a%5Cb", std::nullopt},
      {"/a%00b", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4", std::nullopt},
      {"/%", std::nullopt},
      {"//", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(static_name(c.path), c.name) << c.path;
}

// Builds a folder with ordinary files, links and a pipe, then checks what is served and what is
// answered as missing.
TEST(StaticFiles, ServesRegularFilesBeneathTheFolderOnly) {
  HostUiFixture ui;
  const auto web = ui.web_dir();
  testing::write_file(web / "app.js", "let a = 1;");
  testing::write_file(web / "caf\xC3\xA9.html", "cafe");
  testing::write_file(web / "sub" / "inner.css", "p{}");
  // This file sits beside the web folder, one level up, as the target for the link and the
  // traversal attempts.
  testing::write_file(ui.web_dir().parent_path() / "secret.txt", "secret");
  std::filesystem::create_symlink(ui.web_dir().parent_path() / "secret.txt", web / "out.txt");
  // This link stays inside the folder and is still expected to give 404: links are refused
  // wherever they point.
  std::filesystem::create_symlink(web / "app.js", web / "same.js");
  std::filesystem::create_directory_symlink(web / "sub", web / "linked");
  // Opening a pipe for reading normally blocks until a writer appears, so a request for it must
  // not hang the listener.
  ASSERT_EQ(::mkfifo((web / "pipe.html").c_str(), 0600), 0);

  auto js = ui.curl("GET", "/app.js", {}, false);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "let a = 1;");
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ui.curl("GET", "/sub/inner.css", {}, false).header("content-type"),
            "text/css; charset=utf-8");
  EXPECT_EQ(ui.curl("GET", "/caf%C3%A9.html", {}, false).body, "cafe");

  // The -I option makes curl expect no body after the headers. The length is still that of the
  // file, 10 bytes for "let a = 1;".
  auto head = ui.curl("HEAD", "/app.js", {"-I"}, false);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "10");
  EXPECT_TRUE(head.body.empty());

  auto post = ui.curl("POST", "/app.js", {}, false);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET, HEAD");

  // Links, folders and the pipe get the same empty 404 as a name that does not exist.
  for (const char* path : {"/out.txt", "/same.js", "/linked/inner.css", "/sub", "/sub/",
                           "/pipe.html", "/missing.html"}) {
    auto r = ui.curl("GET", path, {}, false);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(r.body.empty()) << path;
  }
  // Traversal forms sent as they are (curl would clean them up).
  for (std::string target :
       {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/sub/..%2f..%2fsecret.txt",
        "/sub%2f..%2f..%2fsecret.txt", "/sub/%2e%2e/%2e%2e/secret.txt", "/..%5csecret.txt",
        "/secret.txt%00.html"}) {
    auto reply = ui.raw("GET " + target + " HTTP/1.1\r\nHost: " + ui.host() +
                        "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 404")) << target << "\n" << reply;
    EXPECT_EQ(reply.find("secret\r"), std::string::npos) << target;
    // The file holds exactly this word, so a reply ending in it would have carried the file's
    // content.
    EXPECT_FALSE(reply.ends_with("secret")) << target;
  }
}

}  // namespace
}  // namespace velmora::api
