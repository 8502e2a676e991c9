// ProgressForm and the transfer form: the progress of one file and its Cancel.
#include "samples/common/progress_form.h"

#include "corvlib/inprogram.h"

namespace corvane::samples {
namespace {

constexpr const char* kTransferCaption = "Transfer";
constexpr const char* kSendingLabel = "Sending:";
constexpr const char* kFileSizeLabel = "FileSize:";
constexpr const char* kBytesSentLabel = "Bytes Sent:";
constexpr const char* kCancelText = "&Cancel";

}  // namespace

// A size of 0 or below shows 0, and a position past the size shows 100. The product is formed in
// 64 bits: for size 30,000,000 and position 25,000,000, 25,000,000 * 100 would overflow 32 bits,
// but here it gives 83.
int percent_of(int32_t size, int32_t position) {
  if (size <= 0) return 0;
  if (size < position) return 100;
  // Wide enough for files of any size the transfer can carry.
  return static_cast<int>(int64_t{position} * 100 / size);
}

ProgressForm::ProgressForm(const char* name, const QString& caption, const QString& first_label,
                           QWidget* parent)
    : SampleForm(parent) {
  // A window of its own, owned by the main form.
  if (parent) setWindowFlags(Qt::Window);
  setObjectName(name);
  setWindowTitle(caption);
  set_outer_size(330, 170);
  place_label(this, "Label1", first_label, 16, 14);
  place_label(this, "Label2", kFileSizeLabel, 16, 38);
  place_label(this, "Label3", kBytesSentLabel, 16, 62);
  // The value labels start out showing their own names and are 200 pixels wide, so longer names
  // and numbers fit beside the captions at x 16.
  FName = place_label(this, "FName", "FName", 110, 14, 200);
  FSize = place_label(this, "FSize", "FSize", 110, 38, 200);
  BytesOut = place_label(this, "BytesOut", "BytesOut", 110, 62, 200);

  Perc = new QProgressBar(this);
  Perc->setObjectName("Perc");
  Perc->setRange(0, 100);
  Perc->setValue(0);
  Perc->setGeometry(16, 88, 298, 20);

  CancelButton = new QPushButton(kCancelText, this);
  CancelButton->setObjectName("CancelButton");
  CancelButton->setGeometry(122, 118, 86, 26);
  connect(CancelButton, &QPushButton::clicked, this, &ProgressForm::CancelButtonClick);
}

void ProgressForm::show_progress(const corvlib::ShortString& name, int32_t size, int32_t position) {
  // A ShortString carries its length apart from its bytes, so exactly name.length bytes are read,
  // as Latin-1.
  show_text(FName, QString::fromLatin1(name.text, name.length));
  show_text(FSize, QString::number(size));
  show_text(BytesOut, QString::number(position));
  Perc->setValue(percent_of(size, position));
  // The bar is reported by hand, because show_text reports only labels. The script runner counts
  // progress by this control's name.
  report(Perc->objectName(), QString::number(Perc->value()));
}

TTransferForm::TTransferForm(std::function<int32_t()> port, QWidget* parent)
    : ProgressForm("TransferForm", kTransferCaption, kSendingLabel, parent), port_(std::move(port)) {}

// The port is asked for at the moment of the click, so the port stopped is the one in use then,
// not the one in use when the form was made.
void TTransferForm::CancelButtonClick() { corvlib::inprogram::COM_STOP_TRANSFER(port_()); }

}  // namespace corvane::samples
