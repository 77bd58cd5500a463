/*
 * Starts the host UI's listener on real loopback ports and checks what a start returns, writes and
 * logs. The listener tests go through the fixture's start(), which runs start_host_ui on a Runtime
 * handed back to the test and blocks until the result is there. The port is held for as long as
 * that Runtime lives, so a test frees the port by dropping the Runtime and makes it busy by
 * keeping it. The parser of the saved port and the token generator are tested directly, without a
 * listener.
 */
#include "agent/api/host_ui.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "agent/testing/start_fixture.hpp"

namespace velmora::api {
namespace {

using agent_testing::LogRecorder;
using agent_testing::TempDir;
using asio::ip::tcp;
using runtime::Runtime;
namespace testing = agent_testing;

class HostUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogRecorder::get().take();
    state_ = testing::make_state(dir_.path());
  }

  // Starts on a runtime of its own, so that the listener closes with it.
  Result<HostUi> start(std::unique_ptr<Runtime>& rt, const HostUiLaunch& launch) {
    // The runtime goes to the caller before anything runs on it. api.pool below points into it, so
    // it has to outlive the listener, and a failed start still leaves it with the caller.
    rt = std::make_unique<Runtime>(1, 1);
    ApiState api;
    api.state = state_;
    // A fixed token of the length random_hex_token gives, so that the info file can be compared as
    // exact text.
    api.ui_token = std::make_shared<const std::string>(64, 'a');
    api.pool = &rt->blocking_pool();
    // get() blocks the test's thread while the coroutine runs on the runtime. The route table is
    // empty, so a request to any path finds no route.
    return asio::co_spawn(rt->executor(), start_host_ui(rt->executor(), launch, api, Routes{}),
                          asio::use_future)
        .get();
  }

  TempDir dir_;
  std::shared_ptr<state::AgentState> state_;
};

TEST(ReadSavedUiPort, AcceptsOnlyAPortNumber) {
  TempDir dir;
  auto file = dir.path() / "ui-port";
  EXPECT_EQ(read_saved_ui_port(file), std::nullopt);  // missing
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"24680", 24680},        {"  +24680 \n", 24680},
      {"65535", 65535},        {"1", 1},
      {"0", std::nullopt},     {"letters", std::nullopt},
      {"70000", std::nullopt}, {"", std::nullopt},
      {"++5", std::nullopt},   {"-5", std::nullopt},
      {"12 34", std::nullopt}, {"+", std::nullopt},
      {"4x", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::write_file(file, c.text);
    EXPECT_EQ(read_saved_ui_port(file), c.port) << '"' << c.text << '"';
  }
}

TEST(RandomHexToken, Is64LowerCaseHexDigits) {
  auto a = random_hex_token();
  auto b = random_hex_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST_F(HostUiTest, RandomPortIsRememberedAndReused) {
  auto port_file = dir_.path() / "ui-port";
  // The empty string writes nothing, so the first round starts without a port file. The others
  // leave a file whose content is no usable port, and the start must overwrite it.
  for (const char* before : {"", "0", "letters", "70000"}) {
    if (*before) testing::write_file(port_file, before);
    std::unique_ptr<Runtime> rt;
    auto ui = start(rt, {dir_.path(), std::nullopt, port_file, 0});
    ASSERT_TRUE(ui) << fmt::format("{:#}", ui.error());
    // A random port lies in 20000 to 31999, both ends included.
    EXPECT_GE(ui->port, 20000);
    EXPECT_LE(ui->port, 31999);
    EXPECT_EQ(testing::read_file(port_file), std::to_string(ui->port));
    EXPECT_EQ(ui->url, fmt::format("http://127.0.0.1:{}/", ui->port));
    // The first listener must be gone here. With its port still bound, the second start would fall
    // back to another port and the comparison below would fail.
    rt.reset();

    auto again = start(rt, {dir_.path(), std::nullopt, port_file, 0});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->port, ui->port);
    rt.reset();
    std::filesystem::remove(port_file);
  }
}

TEST_F(HostUiTest, BusySavedPortFallsBackWithoutForgettingIt) {
  asio::io_context io;
  // This constructor binds and listens at once. Port 0 lets the kernel pick, so the saved port is
  // certain to be busy.
  tcp::acceptor busy(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto taken = busy.local_endpoint().port();
  auto port_file = dir_.path() / "ui-port";
  // The sign and blanks make the text differ from what a start would write itself, so even a
  // rewrite with the same number would show below.
  testing::write_file(port_file, " +" + std::to_string(taken) + "\n");

  std::unique_ptr<Runtime> rt;
  auto ui = start(rt, {dir_.path(), std::nullopt, port_file, 0});
  ASSERT_TRUE(ui) << fmt::format("{:#}", ui.error());
  EXPECT_NE(ui->port, taken);
  EXPECT_EQ(testing::read_file(port_file), " +" + std::to_string(taken) + "\n");
  EXPECT_TRUE(LogRecorder::get().saw(fmt::format(
      "WARN agent::api: host UI port {} is in use (Address already in use); this launch uses "
      "another port, so the pages' saved settings are not seen until it is free",
      taken)));
}

TEST_F(HostUiTest, GivenPortIsExactAndLeavesTheFileAlone) {
  // A port the kernel chose, held by a socket that is bound with SO_REUSEADDR but does not
  // listen: no other program is given it, and the host UI's listener (SO_REUSEADDR too) binds it.
  asio::io_context io;
  // Given only a protocol, the acceptor is opened but not bound, which leaves room to set the
  // address option before bind, where it has to be set.
  tcp::acceptor hold(io, tcp::v4());
  hold.set_option(tcp::acceptor::reuse_address(true));
  hold.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto free_port = hold.local_endpoint().port();
  auto port_file = dir_.path() / "ui-port";
  // A valid saved port other than the given one: the start must neither use it nor replace it.
  testing::write_file(port_file, "24680");

  std::unique_ptr<Runtime> rt;
  auto ui = start(rt, {dir_.path(), std::nullopt, port_file, free_port});
  ASSERT_TRUE(ui) << fmt::format("{:#}", ui.error());
  EXPECT_EQ(ui->port, free_port);
  EXPECT_EQ(testing::read_file(port_file), "24680");

  // The same port again while it is served: the start fails.
  std::unique_ptr<Runtime> rt2;
  auto second = start(rt2, {dir_.path(), std::nullopt, port_file, free_port});
  ASSERT_FALSE(second);
  EXPECT_EQ(fmt::format("{:#}", second.error()), "bind host UI port: Address already in use");
}

TEST_F(HostUiTest, InfoFileHoldsUrlTokenAndDeviceId) {
  // The test does not create the info folder, so the start has to.
  auto info = dir_.path() / "info" / "host-ui.json";
  std::unique_ptr<Runtime> rt;
  auto ui = start(rt, {dir_.path(), info, std::nullopt, 0});
  ASSERT_TRUE(ui);
  EXPECT_EQ(testing::read_file(info),
            fmt::format("{{\n  \"url\": \"{}\",\n  \"token\": \"{}\",\n  \"device_id\": \"{}\"\n}}",
                        ui->url, std::string(64, 'a'), state_->identity().device_id));
  EXPECT_TRUE(LogRecorder::get().saw("INFO agent: host UI at " + ui->url));
}

TEST_F(HostUiTest, UnwritableInfoFileFailsTheStart) {
  // A plain file stands where the info file's folder would be. This fails for every user, while
  // permission bits would not stop root.
  testing::write_file(dir_.path() / "plain", "x");
  std::unique_ptr<Runtime> rt;
  auto ui = start(rt, {dir_.path(), dir_.path() / "plain" / "info.json", std::nullopt, 0});
  ASSERT_FALSE(ui);
  EXPECT_TRUE(fmt::format("{:#}", ui.error()).starts_with("write host UI info file: "));
}

TEST_F(HostUiTest, ServesOnLoopbackOnly) {
  std::unique_ptr<Runtime> rt;
  auto ui = start(rt, {dir_.path(), std::nullopt, std::nullopt, 0});
  ASSERT_TRUE(ui);
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), ui->port));
  std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string reply;
  boost::system::error_code ec;
  // The request asks for the connection to be closed, so the read runs to the end of the stream.
  // The end is reported in ec and is expected.
  asio::read(s, asio::dynamic_buffer(reply), ec);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 404")) << reply;
  EXPECT_NE(reply.find("Cache-Control: no-cache"), std::string::npos) << reply;
}

}  // namespace
}  // namespace velmora::api
