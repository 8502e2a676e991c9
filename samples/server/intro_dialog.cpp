// The introduction dialog: what the sample server shows and how to try it.
#include "samples/server/intro_dialog.h"

#include <QLabel>
#include <QVBoxLayout>

namespace corvane::samples::server {
namespace {

constexpr const char* kCaption = "Sample 32-bit Server using Corvane";
constexpr const char* kIntroText =
    "This sample server waits for a caller on the port chosen under Server Configuration "
    "and shows the last frame it received.\n\n"
    "Choose a Network port, then start the sample client, choose the same Network port and "
    "connect to this computer's address. The client can send a file with the bi-directional "
    "transfer and ask the server for its test file, C:\\TESTSEND.ZIP.\n\n"
    "Sample code is supplied for C and C++ (Qt Widgets).";

}  // namespace

// Builds a modal box with the wrapped introduction text above a centred OK button, which is the
// default button, so Enter also closes the box.
TIntroDialog::TIntroDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("IntroDialog");
  setWindowTitle(kCaption);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel(kIntroText, this);
  text->setObjectName("IntroText");
  text->setWordWrap(true);
  // The minimum width keeps the word-wrapped text from being laid out as a narrow column.
  text->setMinimumWidth(360);
  layout->addWidget(text);
  OKBtn = new QPushButton("OK", this);
  OKBtn->setObjectName("OKBtn");
  OKBtn->setDefault(true);
  layout->addWidget(OKBtn, 0, Qt::AlignHCenter);
  // The click only accepts; main ignores the result of exec.
  connect(OKBtn, &QPushButton::clicked, this, &TIntroDialog::OKBtnClick);
}

// accept closes the box and ends its exec with QDialog::Accepted.
void TIntroDialog::OKBtnClick() { accept(); }

}  // namespace corvane::samples::server
