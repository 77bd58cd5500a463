/*
 * Pins the exact output of the signal text helpers: retry delays, the Korean message for each link
 * failure, status lines and server address rules. Nothing here opens a connection, so the error
 * chains are typed by hand. The tests in ws_client_test.cpp pass chains from real connection
 * attempts to the same link_error_text, so a change in the client's error wording must keep both
 * in step.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/signal_client/signal_text.hpp"

namespace velmora::signal_client {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DoublesFromOneToThirtySecondsAndResets) {
  Backoff b;
  std::vector<long> seen;
  // current() is read before elapsed(), so the first entry is the starting delay. Seven rounds
  // show the cap twice: 16 doubles to 32, is held at 30, and then stays there.
  for (int i = 0; i < 7; ++i) {
    seen.push_back(b.current().count());
    b.elapsed();
  }
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  b.reset();
  EXPECT_EQ(b.current(), 1s);
}

TEST(LinkErrorText, EachFailureHasItsKoreanText) {
  // `token` changes the answer for the same chain: "unauthorized" asks for a token when false, and
  // says the token was refused when true.
  struct Case {
    std::string chain;
    bool token;
    std::string text;
  };
  const std::string url = "wss://relay.example/ws/agent";
  const std::vector<Case> cases = {
      {"registration rejected: unauthorized", false,
       "이 서버는 접근 토큰을 요구합니다. 설정에서 접근 토큰을 입력하세요."},
      {"registration rejected: unauthorized", true,
       "서버가 접근 토큰을 거절했습니다. 설정의 접근 토큰을 확인하세요."},
      {"registration rejected: id_conflict", false,
       "서버에 같은 기기 ID가 다른 기기로 등록되어 있습니다. 서버 관리자에게 문의하세요."},
      {"registration rejected: banned: for now", false,
       "서버가 등록을 거절했습니다: banned: for now"},
      {"server key changed", false,
       "서버의 키가 처음 등록한 서버와 다릅니다. 다른 서버이거나 서버가 다시 설치되었습니다."},
      {"connect " + url + ": timed out", false,
       "서버가 응답하지 않습니다. 주소, 네트워크, 방화벽을 확인하세요."},
      {"connect " + url + ": TLS handshake: Certificate verify failed", false,
       "서버 인증서를 신뢰할 수 없습니다. (connect " + url +
           ": TLS handshake: Certificate verify failed)"},
      {"connect " + url + ": HTTP error: 404 Not Found", false,
       "서버 주소의 경로가 틀렸습니다. 주소가 /ws/agent 로 끝나는지 확인하세요."},
      {"connect " + url + ": tcp connect: Connection refused", false,
       "서버에 연결하지 못했습니다. 주소와 네트워크를 확인하세요. (connect " + url +
           ": tcp connect: Connection refused)"},
      {"closed before registration", false,
       "서버가 등록 전에 연결을 닫았습니다. 서버 주소가 맞는지 확인하세요."},
      {"server error: shutting down", false, "연결 오류: server error: shutting down"},
      // "timed out" without the connect prefix is not the no-answer case.
      {"read: timed out", false, "연결 오류: read: timed out"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(link_error_text(c.chain, c.token), c.text) << c.chain;
}

TEST(LinkErrorText, StatusDetails) {
  EXPECT_EQ(connecting_detail("wss://a/ws/agent"), "wss://a/ws/agent 에 연결하는 중");
  EXPECT_EQ(reconnecting_detail(disconnected_text()),
            "다시 연결하는 중입니다. 직전 오류: 서버와의 연결이 끊겼습니다.");
  EXPECT_EQ(retry_detail("연결 오류: x", 4s), "연결 오류: x (4초 뒤 다시 시도)");
  EXPECT_EQ(disconnected_detail(), "서버와의 연결이 끊겼습니다. 곧 다시 연결합니다.");
  EXPECT_EQ(login_screen_detail(),
            "화면이 잠겨 있어 Windows 로그인 화면 연결이 이 기기를 맡고 있습니다. 잠금이 풀리면 "
            "다시 연결합니다.");
}

TEST(ServerUrl, ViewerAddressTestServerAndCheck) {
  EXPECT_EQ(viewer_signal_url(" wss://a.example/ws/agent "), "wss://a.example/ws/viewer");
  EXPECT_EQ(viewer_signal_url("wss://a.example///"), "wss://a.example/ws/viewer");
  EXPECT_EQ(viewer_signal_url("wss://a.example/WS/AGENT"), "wss://a.example/WS/AGENT/ws/viewer");

  EXPECT_TRUE(is_test_server_url("  WS://10.0.0.1/ws/agent"));
  EXPECT_TRUE(is_test_server_url("ws://127.0.0.1:8080/ws/agent"));
  EXPECT_FALSE(is_test_server_url("wss://127.0.0.1/ws/agent"));

  EXPECT_TRUE(check_server_url("ws://a"));
  EXPECT_TRUE(check_server_url(" wss://a.example/ws/agent "));
  // Unlike is_test_server_url, this check is case-sensitive about the scheme. The last entry is 6
  // + 2043 = 2049 characters, one too long.
  for (const std::string& bad :
       std::vector<std::string>{"http://a.example", "WSS://a.example", "Ws://a", "ws:/",
                                "wss:", "wss://" + std::string(2043, 'a')})
    EXPECT_EQ(check_server_url(bad).error().what(), "bad_url") << bad;
  // 6 + 2042 = 2048 characters is the longest address accepted.
  EXPECT_TRUE(check_server_url("wss://" + std::string(2042, 'a')));
}

}  // namespace
}  // namespace velmora::signal_client
