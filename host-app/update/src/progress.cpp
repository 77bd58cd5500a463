#include "host-app/update/progress.hpp"

#include <fmt/format.h>

namespace velmora::host::update {

std::string update_progress_text(const UpdatePhase& phase) {
  struct Text {
    std::string operator()(const Downloading& d) const {
      if (d.percent) return fmt::format("업데이트 내려받는 중… {} ({}%)", d.version, *d.percent);
      return fmt::format("업데이트 내려받는 중… {}", d.version);
    }
    std::string operator()(const Waiting& w) const {
      return fmt::format("업데이트 {} 대기 중 (접속이 끝나면 설치)", w.version);
    }
    std::string operator()(const Installing& i) const {
      return fmt::format("업데이트 {} 설치 중… 곧 다시 시작합니다", i.version);
    }
  };
  return std::visit(Text{}, phase);
}

}  // namespace velmora::host::update
