// The sample server's introduction dialog, shown once at start.
#pragma once
#include <QDialog>
#include <QPushButton>

namespace corvane::samples::server {

class TIntroDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TIntroDialog(QWidget* parent = nullptr);
  QPushButton* OKBtn;

 public slots:
  void OKBtnClick();
};

}  // namespace corvane::samples::server
