#include "host-app/update/progress.hpp"

#include "host-app/texts/texts.hpp"

namespace velmora::host::update {

std::string update_progress_text(const UpdatePhase& phase) {
  struct Text {
    std::string operator()(const Downloading& d) const {
      if (d.percent) return texts::update_downloading(d.version, *d.percent);
      return texts::update_downloading(d.version);
    }
    std::string operator()(const Waiting& w) const { return texts::update_waiting(w.version); }
    std::string operator()(const Installing& i) const {
      return texts::update_installing(i.version);
    }
  };
  return std::visit(Text{}, phase);
}

}  // namespace velmora::host::update
