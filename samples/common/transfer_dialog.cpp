// TransferDialog: the transfer display as a platform dialog shown in Qt.
#include "samples/common/transfer_dialog.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "linedrv/gauge/gauge.h"

namespace corvane::samples {
namespace {

constexpr char kDialogClass[] = "CorvaneTransferDialog";
constexpr char kTextClass[] = "CorvaneTransferText";
// Offset 0 of each text control's extra storage holds its TransferDialog pointer. register_classes
// reserves sizeof(intptr_t) bytes for it, the constructor fills it, and the destructor zeroes it.
constexpr int kOwnerOffset = 0;  // a text control's storage: its dialog

constexpr const char* kCaption = "Transfer";
constexpr const char* kCancelText = "&Cancel";

// The default procedure stores the text first. Then the owner pointer is read from the control's
// storage, and the control's identifier and text go to control_text; a zero lparam becomes an
// empty text, and the text is read as Latin-1. Set-text returns 1, and every other message goes to
// the default procedure.
platform::LResult text_control_proc(platform::Hwnd window, uint32_t message, platform::WParam wparam,
                                    platform::LParam lparam) {
  if (message == platform::kMsgSetText) {
    platform::default_window_proc(window, message, wparam, lparam);
    auto* owner = reinterpret_cast<TransferDialog*>(platform::get_window_long(window, kOwnerOffset));
    const char* text = lparam != 0 ? reinterpret_cast<const char*>(lparam) : "";
    // A zero owner pointer, as the destructor leaves it, stops the forward, so the text stays only
    // in the platform control.
    if (owner != nullptr) owner->control_text(platform::control_id(window), QString::fromLatin1(text));
    return 1;
  }
  return platform::default_window_proc(window, message, wparam, lparam);
}

void register_classes() {
  // The function-local static runs its initializer once, when the first dialog is constructed, so
  // later dialogs reuse both classes instead of registering them again.
  static const bool registered = [] {
    platform::register_window_class(kDialogClass, &platform::default_window_proc);
    platform::register_window_class(kTextClass, &text_control_proc, sizeof(intptr_t));
    return true;
  }();
  (void)registered;
}

// The fixed words beside a value. They are left-aligned and vertically centred so they line up
// with the value labels sharing their grid row.
QLabel* caption(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return l;
}

}  // namespace

// The map is sorted by identifier. The constructor walks it to make one named QLabel and one
// platform text control per entry, so an entry added here gets both. Identifiers absent from it
// have no label, so label() returns nullptr and their texts are dropped.
const std::map<int, const char*>& TransferDialog::control_names() {
  static const std::map<int, const char*> names = {
      {103, "Protocol"},      {105, "FileName"},     {107, "FileSize"},     {109, "TotalBlocks"},
      {111, "FileCount"},     {117, "FileBytes"},    {118, "BlocksDone"},   {119, "BlocksLeft"},
      {120, "Cps"},           {124, "BatchEstimate"}, {125, "BatchElapsed"}, {126, "BatchLeft"},
      {150, "BatchErrors"},   {151, "FileEstimate"}, {152, "FileElapsed"},  {153, "FileLeft"},
      {154, "FileErrors"},
  };
  return names;
}

// With a parent, Qt::Window keeps the form a separate top-level window instead of a child inside
// the parent. The platform dialog must exist before the loop, because each text control is created
// as its child.
TransferDialog::TransferDialog(const char* name, QWidget* parent) : SampleForm(parent) {
  if (parent) setWindowFlags(Qt::Window);
  setObjectName(name);
  setWindowTitle(kCaption);
  register_classes();
  dialog_ = platform::create_window(kDialogClass, kCaption);

  for (const auto& [id, control] : control_names()) {
    auto* l = new QLabel(this);
    l->setObjectName(control);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    labels_[id] = l;
    platform::Hwnd w = platform::create_control(kTextClass, dialog_, id);
    // When a text control cannot be made, its label still exists but stays empty, since nothing
    // forwards text to it. The destructor clears only the controls kept in text_controls_.
    if (w != nullptr) {
      platform::set_window_long(w, kOwnerOffset, reinterpret_cast<intptr_t>(this));
      text_controls_[id] = w;
    }
  }
  file_gauge_ = new GaugeWidget(dialog_, kFileGauge, true, this);
  file_gauge_->setObjectName("FileGauge");
  batch_gauge_ = new GaugeWidget(dialog_, kBatchGauge, true, this);
  batch_gauge_->setObjectName("BatchGauge");
  // Each gauge's changed signal is reported under the gauge's object name, with the new percent as
  // the text.
  connect(file_gauge_, &GaugeWidget::changed, this, [this](int p) { report("FileGauge", QString::number(p)); });
  connect(batch_gauge_, &GaugeWidget::changed, this, [this](int p) { report("BatchGauge", QString::number(p)); });

  // What is moving: protocol, file, its size, which of how many.
  auto* top = new QGridLayout;
  top->addWidget(caption("Protocol:", this), 0, 0);
  // Every identifier used here is a key of control_names, so operator[] finds an existing label
  // rather than inserting a null one.
  top->addWidget(labels_[103], 0, 1);
  top->addWidget(labels_[111], 0, 2, Qt::AlignRight);
  top->addWidget(caption("File:", this), 1, 0);
  top->addWidget(labels_[105], 1, 1, 1, 2);
  top->addWidget(caption("Size:", this), 2, 0);
  auto* size = new QHBoxLayout;
  size->addWidget(labels_[107]);
  size->addWidget(caption("bytes in", this));
  size->addWidget(labels_[109]);
  size->addWidget(caption("blocks", this));
  size->addStretch();
  top->addLayout(size, 2, 1, 1, 2);
  top->setColumnStretch(1, 1);

  // How far: this file beside the whole batch.
  auto* box = new QGroupBox("Progress", this);
  auto* grid = new QGridLayout(box);
  grid->addWidget(caption("This file", this), 0, 1);
  grid->addWidget(caption("Whole batch", this), 0, 2);
  int row = 1;
  // The lambda captures row by reference, so each call fills the next row: the caption in column 0
  // and the file and batch widgets in columns 1 and 2. A nullptr leaves that cell empty. Traced:
  // "Bytes:" lands in row 1, "Errors:" in row 7, and the two gauges in row 8 under an empty
  // caption.
  auto add_row = [&](const char* text, QWidget* file, QWidget* batch) {
    grid->addWidget(caption(text, this), row, 0);
    if (file) grid->addWidget(file, row, 1);
    if (batch) grid->addWidget(batch, row, 2);
    ++row;
  };
  auto* blocks = new QWidget(this);
  auto* blocks_row = new QHBoxLayout(blocks);
  blocks_row->setContentsMargins(0, 0, 0, 0);
  blocks_row->addWidget(labels_[118]);
  blocks_row->addWidget(caption("done,", this));
  blocks_row->addWidget(labels_[119]);
  blocks_row->addWidget(caption("left", this));
  blocks_row->addStretch();
  add_row("Bytes:", labels_[117], nullptr);
  add_row("Blocks:", blocks, nullptr);
  add_row("Characters/s:", labels_[120], nullptr);
  add_row("Estimated time:", labels_[151], labels_[124]);
  add_row("Elapsed:", labels_[152], labels_[125]);
  add_row("Time left:", labels_[153], labels_[126]);
  add_row("Errors:", labels_[154], labels_[150]);
  add_row("", file_gauge_, batch_gauge_);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(2, 1);

  cancel_button_ = new QPushButton(kCancelText, this);
  cancel_button_->setObjectName("CancelButton");
  // Until set_cancel supplies a callback, clicking Cancel does nothing.
  connect(cancel_button_, &QPushButton::clicked, this, [this] {
    if (cancel_) cancel_();
  });

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(box);
  layout->addWidget(cancel_button_, 0, Qt::AlignHCenter);
  resize(460, 330);
}

TransferDialog::~TransferDialog() {
  // The gauges let go of their controls before the dialog takes the rest.
  delete file_gauge_;
  delete batch_gauge_;
  // Owner pointers are zeroed before the platform dialog is destroyed, so set-text messages
  // arriving during destruction no longer reach this object.
  for (const auto& [id, w] : text_controls_) platform::set_window_long(w, kOwnerOffset, 0);
  platform::destroy_window(dialog_);
}

void TransferDialog::clear() {
  for (const auto& [id, l] : labels_) l->clear();
  // Position 0 is sent straight to each gauge's platform control, when it has one, just as a batch
  // would set it. A gauge without a control is skipped.
  for (GaugeWidget* g : {file_gauge_, batch_gauge_})
    if (g->control() != nullptr) platform::send_message(g->control(), linedrv::kGaugeSetPosition, 0, 0);
}

QLabel* TransferDialog::label(int id) const {
  auto it = labels_.find(id);
  return it != labels_.end() ? it->second : nullptr;
}

QString TransferDialog::text(int id) const {
  QLabel* l = label(id);
  return l ? l->text() : QString();
}

QString TransferDialog::summary() const {
  // Six strings fill %1 to %6 in one arg call, then the two gauge positions fill %7 and %8. Sizes,
  // bytes and cps are trimmed of surrounding blanks, and the percents come from the gauges, not
  // from labels.
  return QString("%1 %2 (%3 bytes), %4, %5 bytes, %6 cps, file %7%, batch %8%")
      .arg(text(103), text(105), text(107).trimmed(), text(111), text(117).trimmed(), text(120).trimmed())
      .arg(file_gauge_->position())
      .arg(batch_gauge_->position());
}

void TransferDialog::control_text(int id, const QString& text) {
  // Texts for identifiers without a label are ignored.
  if (QLabel* l = label(id)) show_text(l, text);
}

}  // namespace corvane::samples
