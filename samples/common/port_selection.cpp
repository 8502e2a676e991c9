// The port choices and the driver, port and network flag each one means.
#include "samples/common/port_selection.h"

#include "corvlib/inprogram.h"

namespace corvane::samples {

namespace lib = corvlib::inprogram;

QStringList port_selection_items() {
  QStringList items{"Local "};
  // Items 1 to 8 are the serial lines; the third has a trailing blank, so anything that looks an
  // item up by its text must use "Com-3 " with the blank.
  for (int n = 1; n <= 8; ++n) items << (n == 3 ? QString("Com-3 ") : QString("Com-%1").arg(n));
  for (int n = 1; n <= 8; ++n) items << QString("Network-%1").arg(n);
  return items;
}

QStringList download_dir_items() {
  QStringList items;
  for (char drive = 'C'; drive <= 'M'; ++drive) items << QString("%1:\\DOWNLOAD").arg(drive);
  return items;
}

// Item 0 and the network items go through the driver COM_SETTCPIP_LOCAL selects, and serial items
// through COM_SETWINDOWSAPI. Any index outside 0 to 16 touches no driver and comes back unchanged.
// Example: item 9 opens port 9 + 503 = 512 with network calls on, and item 3 opens port 3 with
// them off.
int32_t apply_port_selection(int index) {
  int32_t port = index;
  int32_t network = 0;
  if (index == 0) {
    lib::COM_SETTCPIP_LOCAL();
  } else if (is_serial_item(index)) {
    lib::COM_SETWINDOWSAPI();
  } else if (is_network_item(index)) {
    lib::COM_SETTCPIP_LOCAL();
    port = index + kNetworkPortOffset;
    network = 1;
  } else {
    return port;
  }
  lib::COM_OPENPORT(port, kBaudRate);
  lib::COM_NETWORK(port, network);
  return port;
}

QComboBox* make_drop_down(QWidget* parent, const char* name, const QStringList& items) {
  auto* box = new QComboBox(parent);
  box->setObjectName(name);
  box->setEditable(false);
  box->addItems(items);
  box->setCurrentIndex(0);
  return box;
}

}  // namespace corvane::samples
