// Message boxes: the system's modal alerts, shown through a replaceable presenter.
#pragma once
#include <string>
#include <vector>
#include <mutex>

namespace corvane::platform {

enum class BoxIcon { None, Stop, Error, Warning, Information, Question };

enum BoxResult : int { kBoxOk = 1, kBoxCancel = 2, kBoxYes = 6, kBoxNo = 7 };

struct BoxRequest {
  void* owner = nullptr;  // owner window, or none
  std::string text;
  std::string caption;
  BoxIcon icon = BoxIcon::None;
};

// Shows boxes. The default writes "caption: text" on stderr and answers OK at
// once, so a headless process never blocks; GUI programs install a Qt one.
class BoxPresenter {
 public:
  virtual ~BoxPresenter() = default;
  virtual int present(const BoxRequest& request) = 0;
};

// Shows a box through the presenter in use; returns its answer.
int message_box(void* owner, const std::string& text, const std::string& caption,
                BoxIcon icon = BoxIcon::None);

// nullptr restores the default presenter.
void set_box_presenter(BoxPresenter* presenter);

// For tests: records every box and answers OK.
class CapturingPresenter : public BoxPresenter {
 public:
  int present(const BoxRequest& request) override;
  std::vector<BoxRequest> boxes() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<BoxRequest> boxes_;
};

// Installs a capturing presenter for the life of the object.
class ScopedCapture {
 public:
  ScopedCapture() { set_box_presenter(&capture); }
  ~ScopedCapture() { set_box_presenter(nullptr); }
  CapturingPresenter capture;
};

}  // namespace corvane::platform
