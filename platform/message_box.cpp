// Message boxes: the presenter in use, the headless default and the capturing one.
#include "platform/message_box.h"

#include <cstdio>
#include <shared_mutex>

#include "platform/never_destroyed.h"

namespace corvane::platform {
namespace {

// One line "caption: text" on stderr; a headless process never waits on a box.
class StderrPresenter final : public BoxPresenter {
 public:
  int present(const BoxRequest& request) override {
    std::string line = request.caption + ": " + request.text + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return kBoxOk;
  }

 private:
  std::mutex mutex_;
};

// Never destroyed, like the lock below: a library's threads may show a box
// until its unload step has ended them, after the C++ exit steps.
StderrPresenter& default_presenter() {
  static NeverDestroyed<StderrPresenter> instance;
  return *instance;
}

// Boxes being shown hold the lock shared; changing the presenter waits for
// them, so a presenter is never called after its owner removed it.
std::shared_mutex& presenter_lock() {
  static NeverDestroyed<std::shared_mutex> lock;
  return *lock;
}

BoxPresenter* g_presenter = nullptr;

}  // namespace

int message_box(void* owner, const std::string& text, const std::string& caption, BoxIcon icon) {
  BoxRequest request;
  request.owner = owner;
  request.text = text;
  request.caption = caption;
  request.icon = icon;
  std::shared_lock<std::shared_mutex> lock(presenter_lock());
  BoxPresenter* presenter = g_presenter ? g_presenter : &default_presenter();
  return presenter->present(request);
}

void set_box_presenter(BoxPresenter* presenter) {
  std::unique_lock<std::shared_mutex> lock(presenter_lock());
  g_presenter = presenter;
}

int CapturingPresenter::present(const BoxRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  boxes_.push_back(request);
  return kBoxOk;
}

std::vector<BoxRequest> CapturingPresenter::boxes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return boxes_;
}

void CapturingPresenter::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  boxes_.clear();
}

}  // namespace corvane::platform
