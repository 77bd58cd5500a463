/*
 * Exercises the update path from manifest text to a replaced program, with a local HTTPS server
 * standing in for the release endpoint. The fixture shares one temporary folder between the
 * signer, the server and a pretend installation: a package is signed and published there, an
 * updater asks for it, and the download coroutine is run to its end on the test thread. A release
 * must be published before the check that yields its offer, the offer feeds the download, and
 * installing consumes the verified package. In the fixture a recorder takes the place of exec, so
 * control returns to the test; the real exec and the HTTP client are tried on their own.
 */
#include "host-app/update/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "host-app/update/tests/release_fixture.hpp"
#include "platform/testing/fork.hpp"

namespace velmora::host::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::base64_of;
using testing::ReleaseServer;
using testing::Signer;
using velmora::testing::read_file;
using velmora::testing::TempDir;
using velmora::testing::write_file;

TEST(Manifest, Forms) {
  const std::string sig = "c2ln";
  struct Case {
    std::string json;
    std::string version;  // offered; empty: none
    std::string url;
    std::string error;
  };
  // A valid platform entry whose URL differs from the top-level ones, so a case can show which of
  // the two was chosen.
  const std::string entry = R"({"url":"https://h/p","signature":"c2ln"})";
  const std::vector<Case> cases = {
      {R"({"version":"0.2.5","platforms":{"linux-x86_64":)" + entry + "}}", "0.2.5", "https://h/p",
       ""},
      {R"({"name":"vv0.3.0","url":"https://h/top","signature":"c2ln"})", "0.3.0", "https://h/top",
       ""},
      {R"({"version":"0.2.4","url":"https://h/top","signature":"c2ln"})", "", "", ""},
      {R"({"version":"v0.2.4","url":"https://h/top","signature":"c2ln"})", "", "", ""},
      {R"({"version":"0.2.3","url":"https://h/top","signature":"c2ln"})", "", "", ""},
      {R"({"version":"0.2.4-rc.1","url":"https://h/top","signature":"c2ln"})", "", "", ""},
      {R"({"version":"0.2.4+1","url":"https://h/top","signature":"c2ln"})", "0.2.4+1",
       "https://h/top", ""},
      {R"({"version":"1.0.0","url":"https://h/top","signature":"c2ln","platforms":{"linux-x86_64":)" +
           entry + "}}",
       "1.0.0", "https://h/p", ""},
      {R"({"version":"1.0.0","notes":"n","pub_date":"2025-01-31T09:00:00Z","url":"https://h/t","signature":"c2ln"})",
       "1.0.0", "https://h/t", ""},
      {R"({"version":"1.0.0","pub_date":"2025-01-31T09:00:00.5+09:00","url":"https://h/t","signature":"c2ln"})",
       "1.0.0", "https://h/t", ""},
      {"not json", "", "", "the release JSON cannot be read"},
      {"[1]", "", "", "the release JSON is not an object"},
      {R"({"url":"https://h/t","signature":"c2ln"})", "", "", "missing field `version`"},
      {R"({"version":"1.0.0","name":"1.0.0","url":"https://h/t","signature":"c2ln"})", "", "",
       "the release JSON has both `version` and `name`"},
      {R"({"version":"1.0","url":"https://h/t","signature":"c2ln"})", "", "",
       "invalid value for `version`: 1.0"},
      {R"({"version":7,"url":"https://h/t","signature":"c2ln"})", "", "",
       "invalid type for `version`: expected a string"},
      {R"({"version":"1.0.0","pub_date":"31.01.2025","url":"https://h/t","signature":"c2ln"})", "",
       "", "invalid value for `pub_date`: 31.01.2025"},
      {R"({"version":"1.0.0","pub_date":"2025-13-01T00:00:00Z","url":"https://h/t","signature":"c2ln"})",
       "", "", "invalid value for `pub_date`: 2025-13-01T00:00:00Z"},
      {R"({"version":"1.0.0","signature":"c2ln"})", "", "",
       "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.0","url":"https://h/t"})", "", "",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"1.0.0","platforms":{"windows-x86_64":)" + entry + "}}", "", "",
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})", "", "",
       "invalid entry for the platform `linux-x86_64`"},
      {R"({"version":"1.0.0","url":"http://h/top","signature":"c2ln"})", "", "",
       "the download URL http://h/top is not HTTPS"},
      {R"({"version":"1.0.0","url":"file:///etc/passwd","signature":"c2ln"})", "", "",
       "invalid value for `url`: file:///etc/passwd"},
      {R"({"version":"1.0.0","url":"ftp://h/top","signature":"c2ln"})", "", "",
       "the download URL ftp://h/top is not HTTPS"},
  };
  for (const auto& c : cases) {
    auto r = read_manifest(c.json, "0.2.4");
    // A case falls into one of three outcomes: an error with this exact text, a success without an
    // offer, or a success with one. The first two leave the loop body early because there is no
    // offer to inspect.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().what(), c.error) << c.json;
      continue;
    }
    ASSERT_TRUE(r) << c.json << ": " << r.error().full();
    // The outer result only says the manifest was readable; the inner optional says whether it is
    // newer.
    if (c.version.empty()) {
      EXPECT_FALSE(*r) << c.json;
      continue;
    }
    ASSERT_TRUE(*r) << c.json;
    EXPECT_EQ((*r)->version, c.version);
    EXPECT_EQ((*r)->current_version, "0.2.4");
    EXPECT_EQ((*r)->download_url, c.url);
    EXPECT_EQ((*r)->signature, sig);
  }
}

TEST(Manifest, EndpointTemplates) {
  // Values are percent-encoded when filled in: the "+" of 1.2.3+b becomes %2B, since a bare plus
  // can be read as a space in a query.
  EXPECT_EQ(
      fill_endpoint("https://h/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}", "1.2.3+b"),
      "https://h/linux/x86_64/1.2.3%2Bb/bin");
  // Placeholders are also recognised when their braces arrive percent-encoded, %7B for the opening
  // and %7D for the closing one, in the path as well as in the query.
  EXPECT_EQ(fill_endpoint("https://h/%7B%7Btarget%7D%7D?v=%7B%7Bcurrent_version%7D%7D", "1.0.0"),
            "https://h/linux?v=1.0.0");
  EXPECT_EQ(fill_endpoint("https://h/lorvath/latest.json", "1.0.0"),
            "https://h/lorvath/latest.json");
}

// Gives each test its own folder, key, server and installation. Tests change the endpoint's
// answers through the server's routes and reach the updater only through its public calls.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes the framework skip the test body, so the tests can rely on a
    // working signer and a listening server.
    ASSERT_TRUE(signer_.ok()) << "minisign is missing (scripts/install-deps)";
    ASSERT_GT(server_.port(), 0);
    fs::create_directories(install_dir());
    write_file(install_dir() / "velmora", "old program");
    context_ = *build_app_context(builtin_assets());
    // The endpoint is read from the context when an updater is built, so it has to be set before
    // updater() is called. Tests that need another endpoint overwrite this setting first.
    context_.facility_settings["updater"]["endpoints"] = {server_.url("/lorvath/latest.json")};
  }
  fs::path install_dir() const { return dir_.path() / "install"; }

  // A package of `size` bytes signed with the trusted comment, published as `version`.
  void publish(const std::string& version, std::size_t size, const std::string& trusted,
               bool legacy = false, bool length = true) {
    std::string body(size, 'p');
    // The content repeats the alphabet, so byte 26 is "a" again. Shifted or reordered chunks would
    // therefore nearly always change the file and be noticed.
    for (std::size_t i = 0; i < size; ++i)
      body[i] = static_cast<char>('a' + i % 26);
    write_file(dir_.path() / "srv" / "package", body);
    // The package must already be on disk, because the signer works from the file and not from the
    // string in memory.
    auto sig = signer_.sign(dir_.path() / "srv" / "package", trusted, legacy);
    json manifest = {{"version", version},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", server_.url("/files/package")}, {"signature", base64_of(sig)}}}}}};
    write_file(dir_.path() / "srv" / "latest.json", manifest.dump());
    // With `length` false the server leaves the package size unannounced, which takes the updater
    // down the path where the total is unknown.
    server_.routes({{"/lorvath/latest.json", {{"file", "latest.json"}}},
                    {"/files/package", {{"file", "package"}, {"length", length}}}});
  }

  Result<Updater> updater(std::uint64_t cap = kMaxPackageBytes) {
    UpdaterOptions o;
    o.pubkey = signer_.pubkey();
    o.ca_file = server_.ca();
    // A small cap lets the size limit be tested with a few kilobytes instead of a package beyond
    // the default of 512 MiB.
    o.max_package_bytes = cap;
    // The exec callback records its arguments and reports success. A real exec would replace the
    // test process, so this is what lets install_update return and be checked. It captures the
    // fixture, which must outlive the updater.
    o.installation = Installation{install_dir() / "velmora",
                                  {"--autostart"},
                                  [this](const fs::path& p, const std::vector<std::string>& args) {
                                    execs_.emplace_back(p, args);
                                    return Status{};
                                  }};
    return Updater::build(context_, std::move(o));
  }

  // Finds leftovers by name prefix beside the program. An empty result after a failure or an
  // install shows that the temporary package was removed.
  std::vector<fs::path> staging_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(install_dir()))
      if (e.path().filename().string().starts_with(".velmora-update-")) out.push_back(e.path());
    return out;
  }

  // Members are built in this order and destroyed in reverse. The folder comes first because the
  // signer and the server take paths inside it, and it is removed only after both are gone.
  TempDir dir_{"velmora-updater"};
  // Initialised for its side effect: the served folder has to exist before the server member below
  // is constructed on it.
  bool made_ = fs::create_directories(dir_.path() / "srv");
  Signer signer_{dir_.path()};
  ReleaseServer server_{dir_.path() / "srv"};
  AppContext context_;
  std::vector<std::pair<fs::path, std::vector<std::string>>> execs_;
  runtime::Runtime rt_{1, 1};

  // The awaited download, run to its end.
  Result<VerifiedPackage> download(const Updater& u, UpdateOffer offer, ChunkFn on_chunk,
                                   std::function<void()> on_end) {
    // Starts empty and is filled by the coroutine, so the result type needs no default value.
    std::optional<Result<VerifiedPackage>> out;
    // Waiting on the future blocks the test thread until the coroutine ends. That keeps the
    // by-reference captures valid, and an exception thrown inside is rethrown here, so the
    // optional is set whenever the last line is reached.
    boost::asio::co_spawn(
        rt_.executor(),
        [&]() -> runtime::Task<void> {
          auto op = u.download_update(std::move(offer), std::move(on_chunk), std::move(on_end),
                                      rt_.blocking_pool());
          out.emplace(co_await std::move(op));
        },
        boost::asio::use_future)
        .get();
    return std::move(*out);
  }
};

TEST_F(UpdaterTest, BuildRefusesMissingAndPlainEndpoints) {
  struct Case {
    json endpoints;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {json::array(), "no update endpoint is configured"},
           {{"http://127.0.0.1:1/lorvath/latest.json"},
            "the update endpoint http://127.0.0.1:1/lorvath/latest.json is not an HTTPS URL"},
           {{"ftp://h/lorvath/latest.json"},
            "the update endpoint ftp://h/lorvath/latest.json is not an HTTPS URL"},
           {{"not a url"}, "the update endpoint not a url is not an HTTPS URL"},
       }) {
    // Replaces the endpoint from SetUp. The refusal comes from building alone; no check is made,
    // so a bad setting is noticed before any request.
    context_.facility_settings["updater"]["endpoints"] = c.endpoints;
    auto u = updater();
    ASSERT_FALSE(u) << c.endpoints.dump();
    EXPECT_EQ(u.error().what(), c.error);
  }
}

TEST_F(UpdaterTest, CheckAnswersOfTheEndpoint) {
  auto u = updater();
  ASSERT_TRUE(u) << u.error().full();
  // Status 204 is the endpoint's way of saying there is nothing newer: a success holding no offer,
  // unlike the 500 below, which is an error.
  server_.routes({{"/lorvath/latest.json", {{"status", 204}}}});
  auto r = u->check_for_update();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_FALSE(*r);

  server_.routes({{"/lorvath/latest.json", {{"status", 500}}}});
  r = u->check_for_update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "Could not fetch a valid release JSON from the remote");

  // Served with an ordinary success status, so the failure comes from parsing and carries the
  // manifest reader's own message rather than the fetch error above.
  write_file(dir_.path() / "srv" / "bad.json", "{not json");
  server_.routes({{"/lorvath/latest.json", {{"file", "bad.json"}}}});
  r = u->check_for_update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "the release JSON cannot be read");

  publish("0.2.4", 10, "version:0.2.4");
  r = u->check_for_update();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  publish("0.3.0", 10, "version:0.3.0");
  r = u->check_for_update();
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "0.3.0");
  EXPECT_EQ((*r)->download_url, server_.url("/files/package"));
  // The server logs the path followed by a media type, so this shows the manifest was asked for as
  // JSON.
  auto seen = server_.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "/lorvath/latest.json application/json");

  // A server whose certificate the updater does not trust.
  UpdaterOptions o;
  o.pubkey = signer_.pubkey();
  // No CA file is given, so only the system roots apply and they do not include the test server's
  // certificate. Building still succeeds because it does not connect; the check is where trust
  // fails.
  o.installation = Installation{install_dir() / "velmora", {}, {}};
  auto untrusting = Updater::build(context_, o);
  ASSERT_TRUE(untrusting);
  EXPECT_FALSE(untrusting->check_for_update());
}

TEST_F(UpdaterTest, DownloadVerifiesAndInstallReplacesAtomically) {
  // Both minisign signature forms must be accepted: the newer one signs a hash of the file, the
  // legacy one signs the content itself.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    // The second round reuses the same fixture, so the recorded calls and the program replaced by
    // the first round are put back to their starting state.
    execs_.clear();
    write_file(install_dir() / "velmora", "old program");
    publish("0.3.0", 300000, "timestamp:1\tversion:0.3.0", legacy);
    auto u = updater();
    ASSERT_TRUE(u);
    auto offer = u->check_for_update();
    ASSERT_TRUE(offer && *offer);
    std::uint64_t sum = 0;
    std::optional<std::uint64_t> total;
    int ends = 0;
    auto pkg = download(
        *u, **offer,
        [&](std::uint64_t n, std::optional<std::uint64_t> t) {
          // The callback receives the length of one chunk, not a running count, so the lengths
          // have to add up to the 300000 bytes published.
          sum += n;
          total = t;
        },
        [&] { ++ends; });
    ASSERT_TRUE(pkg) << pkg.error().full();
    EXPECT_EQ(sum, 300000u);
    EXPECT_EQ(total, 300000u);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(server_.requests().back(), "/files/package application/octet-stream");

    // The package waits in a private folder beside the installation.
    auto staged = staging_folders();
    ASSERT_EQ(staged.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(staged[0].c_str(), &st), 0);
    // The mask drops the file-type bits. 0700 keeps other users from reading or swapping the
    // package between its check and the install.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Downloading alone must leave the program untouched; only install_update replaces it.
    EXPECT_EQ(read_file(install_dir() / "velmora"), "old program");

    // The package is moved in, so it can be installed once. The staging folder is gone afterwards
    // and the program is started from its usual path with its original arguments.
    ASSERT_TRUE(u->install_update(**offer, std::move(*pkg)));
    EXPECT_EQ(read_file(install_dir() / "velmora"), read_file(dir_.path() / "srv" / "package"));
    ASSERT_EQ(::stat((install_dir() / "velmora").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(staging_folders().empty());
    ASSERT_EQ(execs_.size(), 1u);
    EXPECT_EQ(execs_[0].first, install_dir() / "velmora");
    EXPECT_EQ(execs_[0].second, std::vector<std::string>{"--autostart"});
  }
}

TEST_F(UpdaterTest, DownloadFailuresLeaveTheInstallationAlone) {
  struct Case {
    std::string name;
    std::string trusted;
    std::size_t size;
    std::uint64_t cap;
    bool length;
    // Runs after the offer is fetched and before the download, to change what the server delivers
    // under an offer that is already fixed. Empty when the case needs no such change.
    std::function<void()> spoil;
    std::string error;
  };
  // The two size cases differ in when they fail. An announced 5000 bytes exceeds the cap of 4096
  // and is refused by its length, while an unannounced 50000 is noticed only as the data arrives,
  // hence the different messages.
  const std::vector<Case> cases = {
      {"signed for another version",
       "version:0.2.9",
       1000,
       kMaxPackageBytes,
       true,
       {},
       "The update was signed for version 0.2.9 but the update endpoint announced version 0.3.0. "
       "The endpoint response may have been tampered with to force installing a different "
       "release."},
      {"signed without a version",
       "timestamp:1\tfile:package",
       1000,
       kMaxPackageBytes,
       true,
       {},
       "The update signature does not specify the version it was signed for, which "
       "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
       "`requireSignedVersion`."},
      {"package changed after signing", "version:0.3.0", 1000, kMaxPackageBytes, true,
       [this] { write_file(dir_.path() / "srv" / "package", std::string(1000, 'z')); },
       "the signature does not match the file"},
      {"announced length over the cap",
       "version:0.3.0",
       5000,
       4096,
       true,
       {},
       "the package has 5000 bytes, more than the 4096 accepted"},
      {"unannounced length over the cap",
       "version:0.3.0",
       50000,
       4096,
       false,
       {},
       "the package is longer than the 4096 bytes accepted"},
      {"missing package", "version:0.3.0", 10, kMaxPackageBytes, true,
       [this] {
         server_.routes({{"/files/package", {{"status", 404}}}});
       },
       "Download request failed with status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Publishing again rewrites the package, manifest and routes, which also undoes whatever the
    // previous case spoiled.
    publish("0.3.0", c.size, c.trusted, false, c.length);
    auto u = updater(c.cap);
    ASSERT_TRUE(u);
    auto offer = u->check_for_update();
    ASSERT_TRUE(offer && *offer) << (offer ? "" : offer.error().full());
    if (c.spoil) c.spoil();
    std::uint64_t sum = 0;
    auto pkg = download(*u, **offer, [&](std::uint64_t n, auto) { sum += n; }, {});
    ASSERT_FALSE(pkg);
    EXPECT_EQ(pkg.error().what(), c.error);
    // Even when the package is too long, the progress callback is never told of more bytes than
    // the cap.
    EXPECT_LE(sum, c.cap);
    EXPECT_TRUE(staging_folders().empty());
    EXPECT_EQ(read_file(install_dir() / "velmora"), "old program");
  }
  // A signature text that is not Base64, and one from another key.
  publish("0.3.0", 10, "version:0.3.0");
  auto u = updater();
  auto offer = u->check_for_update();
  ASSERT_TRUE(offer && *offer);
  auto bad = **offer;
  // Base64 text comes in groups of four characters, so these three fail on length before any
  // signature is examined. The full error text also carries the step that failed, here reading the
  // signature.
  bad.signature = "%%%";
  auto pkg = download(*u, bad, {}, {});
  ASSERT_FALSE(pkg);
  EXPECT_EQ(pkg.error().full(),
            "read the signature: the signature is not Base64: invalid base64 "
            "length 3");
  TempDir other{"velmora-updater-other"};
  Signer stranger(other.path());
  ASSERT_TRUE(stranger.ok());
  // The file and the signed version are both right, so the key is the only thing left that can
  // cause the refusal.
  bad.signature = base64_of(stranger.sign(dir_.path() / "srv" / "package", "version:0.3.0"));
  auto foreign = download(*u, bad, {}, {});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().what(), "the signature was made with another key");
}

TEST_F(UpdaterTest, DownloadWithoutLengthGivesNoTotal) {
  publish("0.3.0", 20000, "version:0.3.0", false, false);
  auto u = updater();
  auto offer = u->check_for_update();
  ASSERT_TRUE(offer && *offer);
  std::uint64_t sum = 0;
  bool any_total = false;
  auto pkg = download(*u, **offer,
                      [&](std::uint64_t n, std::optional<std::uint64_t> t) {
                        sum += n;
                        // Accumulates over the chunks, so a total reported with even one of them
                        // would fail the test.
                        any_total |= t.has_value();
                      },
                      {});
  ASSERT_TRUE(pkg) << pkg.error().full();
  EXPECT_EQ(sum, 20000u);
  EXPECT_FALSE(any_total);
}

TEST_F(UpdaterTest, InstallFailsWhenTheInstallationCannotBeReplaced) {
  publish("0.3.0", 100, "version:0.3.0");
  auto u = updater();
  auto offer = u->check_for_update();
  ASSERT_TRUE(offer && *offer);
  auto pkg = download(*u, **offer, {}, {});
  ASSERT_TRUE(pkg);
  // A folder where the program should be: rename cannot put a file over it.
  fs::remove(install_dir() / "velmora");
  // Renaming a file onto a directory fails on Linux whatever the user's rights, so this also works
  // when the tests run as root, where read-only permissions would not stop the rename.
  fs::create_directories(install_dir() / "velmora" / "inside");
  auto r = u->install_update(**offer, std::move(*pkg));
  ASSERT_FALSE(r);
  // Only the start is compared, because the rest of the message depends on the temporary path.
  EXPECT_TRUE(r.error().what().starts_with("replace ")) << r.error().what();
  // A failed replacement must not restart anything, and the staged package is still cleaned up.
  EXPECT_TRUE(execs_.empty());
  EXPECT_TRUE(staging_folders().empty());
}

TEST(Install, TheRealExecReplacesTheProcessWithoutItsDescriptors) {
  TempDir dir{"velmora-exec"};
  // A successful exec never returns, so it runs in a forked child whose exit code and output are
  // collected here.
  auto done = velmora::testing::run_forked(dir.path(), [&] {
    int kept = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);  // not close-on-exec
    // The shell exits with 3 if the descriptor is still open. Otherwise it prints $0, which for
    // "sh -c" is the first argument after the script, so "again" shows that the arguments arrived
    // in order.
    std::string probe = "test -e /proc/self/fd/" + std::to_string(kept) + " && exit 3; echo $0";
    auto r = exec_program("/bin/sh", {"-c", probe, "again"});
    std::fprintf(stderr, "%s\n", r.error().what().c_str());
    // Reached only when exec fails. The code differs from the 3 of a leaked descriptor, so the two
    // failures can be told apart.
    return 9;
  });
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(done.out, "again\n");
}

TEST(Install, TheRealExecReportsAFailureToStart) {
  TempDir dir{"velmora-exec"};
  // Needs no fork: the program does not exist, so exec fails and control comes back with the
  // system's reason.
  auto r = exec_program(dir.path() / "missing", {"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(),
            "start " + (dir.path() / "missing").string() + ": No such file or directory");
  auto here = current_installation();
  ASSERT_TRUE(here);
  // The running program here is the test binary itself, so this name has to follow the build
  // target if that is renamed.
  EXPECT_EQ(here->executable.filename(), "host_update_tests");
}

}  // namespace
}  // namespace velmora::host::update

namespace velmora::host::update {
namespace {

// The client's https-only switch refuses plain HTTP before connecting.
TEST(UpdaterClient, PlainHttpIsRefusedBeforeConnecting) {
  auto client = http::Client::create({});
  ASSERT_TRUE(client);
  http::Request https_only;
  https_only.url = "http://127.0.0.1:1/lorvath/latest.json";
  https_only.https_only = true;
  auto refused = (*client)->send(https_only, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().what().find("http"), std::string::npos) << refused.error().what();
  // The same address without the switch gets as far as trying to connect and fails there. The two
  // messages must differ, which shows that the first request was turned down for its scheme and
  // not for an unreachable port.
  auto tried = (*client)->get("http://127.0.0.1:1/lorvath/latest.json", {});
  ASSERT_FALSE(tried);
  EXPECT_NE(tried.error().what(), refused.error().what());
}

}  // namespace
}  // namespace velmora::host::update
