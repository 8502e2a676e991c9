// The controls both sample programs' main forms share.
#include "samples/common/form_groups.h"

#include "samples/common/port_selection.h"
#include "samples/common/sample_form.h"

namespace corvane::samples {
namespace {

constexpr const char* kWaitingText = "Waiting for a Connection";
constexpr const char* kNoneText = "None";
// Value labels and the port drop-down both start 150 px into their group box, so the values line
// up in one column.
constexpr int kValueX = 150;

}  // namespace

// The labels are children of the box, so their positions are inside it: three rows at y 26, 52 and
// 78, with captions at x 12.
ActivityGroup make_activity_group(QWidget* parent, const QRect& where, int value_width) {
  ActivityGroup g{};
  g.box = new QGroupBox("Activity", parent);
  g.box->setObjectName("GroupBox1");
  g.box->setGeometry(where);
  place_label(g.box, "Label1", "Status:", 12, 26);
  g.status = place_label(g.box, "StatusText", kWaitingText, kValueX, 26, value_width);
  place_label(g.box, "Label3", "Last Frame Command:", 12, 52);
  g.last_command = place_label(g.box, "LastCommandNum", kNoneText, kValueX, 52, value_width);
  place_label(g.box, "Label5", "Last Frame Data:", 12, 78);
  g.last_data = place_label(g.box, "LastCommandData", kNoneText, kValueX, 78, value_width);
  return g;
}

ConfigurationGroup make_configuration_group(QWidget* parent, const QRect& where, const char* baud_label_name) {
  ConfigurationGroup g{};
  g.box = new QGroupBox("Server Configuration", parent);
  g.box->setObjectName("GroupBox2");
  g.box->setGeometry(where);
  // The caller names the baud label; the client passes "Label2".
  place_label(g.box, baud_label_name, "38400 Baud", 12, 30);
  g.ports = make_drop_down(g.box, "PortSelection", port_selection_items());
  g.ports->setGeometry(kValueX, 26, 160, 26);
  return g;
}

QComboBox* make_download_dir_choice(QWidget* parent, int x, int y) {
  place_label(parent, "Label11", "Download Directory: ", x, y);
  QComboBox* choice = make_drop_down(parent, "DownloadDir", download_dir_items());
  // The drop-down sits 138 px to the right of the label and 6 px higher; for the client's (24,
  // 300) that gives a 160x26 box at (162, 294).
  choice->setGeometry(x + 138, y - 6, 160, 26);
  return choice;
}

}  // namespace corvane::samples
