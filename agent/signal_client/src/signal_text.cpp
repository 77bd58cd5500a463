/*
 * Turns link errors and connection states into the Korean texts shown to the user, and holds small
 * helpers for server addresses. link_error_text recognises errors by fragments of their wording,
 * so it depends on the strings built in ws_client.cpp and during registration; rewording one there
 * changes which text appears here.
 */
#include "agent/signal_client/signal_text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace velmora::signal_client {

namespace {

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

// The order of the tests matters. The specific rejections come before the general "registration
// rejected: " case, and timeout, certificate and 404 come before the plain connect failure, whose
// prefix they can share.
std::string link_error_text(std::string_view e, bool token_set) {
  const std::string folded = ascii_lower(e);
  if (contains(e, "rejected: unauthorized"))
    return token_set ? "서버가 접근 토큰을 거절했습니다. 설정의 접근 토큰을 확인하세요."
                     : "이 서버는 접근 토큰을 요구합니다. 설정에서 접근 토큰을 입력하세요.";
  if (contains(e, "rejected: id_conflict"))
    return "서버에 같은 기기 ID가 다른 기기로 등록되어 있습니다. 서버 관리자에게 문의하세요.";
  constexpr std::string_view rejected = "registration rejected: ";
  // Keeps only what follows the prefix: "registration rejected: full" shows "full".
  if (auto at = e.find(rejected); at != std::string_view::npos)
    return fmt::format("서버가 등록을 거절했습니다: {}", e.substr(at + rejected.size()));
  if (contains(e, "server key changed"))
    return "서버의 키가 처음 등록한 서버와 다릅니다. 다른 서버이거나 서버가 다시 설치되었습니다.";
  // WsClient::connect puts "connect <url>" in front of its errors, which sets them apart from
  // failures on an open link.
  const bool connect = e.starts_with("connect ");
  if (connect && contains(e, "timed out"))
    return "서버가 응답하지 않습니다. 주소, 네트워크, 방화벽을 확인하세요.";
  if (contains(folded, "certificate"))
    return fmt::format("서버 인증서를 신뢰할 수 없습니다. ({})", e);
  if (contains(folded, "http error: 404"))
    return "서버 주소의 경로가 틀렸습니다. 주소가 /ws/agent 로 끝나는지 확인하세요.";
  if (connect)
    return fmt::format("서버에 연결하지 못했습니다. 주소와 네트워크를 확인하세요. ({})", e);
  if (contains(e, "closed before registration"))
    return "서버가 등록 전에 연결을 닫았습니다. 서버 주소가 맞는지 확인하세요.";
  return fmt::format("연결 오류: {}", e);
}

std::string connecting_detail(std::string_view server_url) {
  return fmt::format("{} 에 연결하는 중", server_url);
}

std::string reconnecting_detail(std::string_view previous_error) {
  return fmt::format("다시 연결하는 중입니다. 직전 오류: {}", previous_error);
}

std::string retry_detail(std::string_view user_text, std::chrono::seconds delay) {
  return fmt::format("{} ({}초 뒤 다시 시도)", user_text, delay.count());
}

std::string_view disconnected_text() {
  return "서버와의 연결이 끊겼습니다.";
}

std::string disconnected_detail() {
  return fmt::format("{} 곧 다시 연결합니다.", disconnected_text());
}

std::string_view login_screen_detail() {
  return "화면이 잠겨 있어 Windows 로그인 화면 연결이 이 기기를 맡고 있습니다. 잠금이 풀리면 "
         "다시 연결합니다.";
}

std::string viewer_signal_url(std::string_view agent_url) {
  std::string_view s = trim_ascii_space(agent_url);
  constexpr std::string_view suffix = "/ws/agent";
  if (s.ends_with(suffix))
    s.remove_suffix(suffix.size());
  else
    while (s.ends_with('/'))
      s.remove_suffix(1);
  return fmt::format("{}/ws/viewer", s);
}

bool is_test_server_url(std::string_view url) {
  return ascii_lower(trim_ascii_space(url)).starts_with("ws://");
}

// Checks only the length and the scheme after trimming; host and port are parsed when connecting.
Status check_server_url(std::string_view url) {
  std::string_view s = trim_ascii_space(url);
  if (s.size() < 5 || s.size() > 2048 || !(s.starts_with("ws://") || s.starts_with("wss://")))
    return fail("bad_url");
  return {};
}

}  // namespace velmora::signal_client
