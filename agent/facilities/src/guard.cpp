#include <utility>

#include "agent/facilities/facilities.hpp"

namespace velmora::facilities {
namespace {

state::FinCategory category_of(desktop::FinCategory c) {
  switch (c) {
    case desktop::FinCategory::Bank:
      return state::FinCategory::Bank;
    case desktop::FinCategory::Securities:
      return state::FinCategory::Securities;
    case desktop::FinCategory::Card:
      return state::FinCategory::Card;
    case desktop::FinCategory::Finance:
      break;
  }
  return state::FinCategory::Finance;
}

class GuardScanner : public session::WindowScanner {
 public:
  explicit GuardScanner(std::shared_ptr<desktop::FinGuard> guard) : guard_(std::move(guard)) {}

  // The guard's scan fails rather than answer "none" when it could not read every window.
  Result<session::WindowScan> scan() override {
    auto found = guard_->financial_window_open();
    if (!found) return std::unexpected(std::move(found.error()));
    session::WindowScan s;
    if (*found) s.found = category_of(**found);
    return s;
  }

 private:
  std::shared_ptr<desktop::FinGuard> guard_;
};

}  // namespace

std::shared_ptr<session::WindowScanner> window_scanner(std::shared_ptr<desktop::FinGuard> guard) {
  if (!guard) return nullptr;
  return std::make_shared<GuardScanner>(std::move(guard));
}

}  // namespace velmora::facilities
