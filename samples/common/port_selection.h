// The port choices both sample programs offer (local, eight serial lines,
// eight network ports), the download directories, and what choosing one does
// to the library: which driver serves the port and whether network calls are on.
#pragma once
#include <cstdint>

#include <QComboBox>
#include <QStringList>

namespace corvane::samples {

constexpr int32_t kBaudRate = 38400;
constexpr int kFirstSerialItem = 1;
constexpr int kLastSerialItem = 8;
constexpr int kFirstNetworkItem = 9;
constexpr int kLastNetworkItem = 16;
// Network items 9 to 16 are the network driver's ports 512 to 519.
constexpr int32_t kNetworkPortOffset = 503;

// "Local ", "Com-1" ... "Com-8" (the third with a trailing blank), "Network-1" ... "Network-8".
QStringList port_selection_items();
// "C:\DOWNLOAD" through "M:\DOWNLOAD".
QStringList download_dir_items();
// The receive directory both programs start with.
constexpr const char* kStartReceiveDirectory = "C:\\Download";

inline bool is_serial_item(int index) { return index >= kFirstSerialItem && index <= kLastSerialItem; }
inline bool is_network_item(int index) { return index >= kFirstNetworkItem && index <= kLastNetworkItem; }

// Applies the port selection for item `index`: selects the driver, opens
// the port and sets its network calls. Returns the port number now in use.
int32_t apply_port_selection(int index);

// A drop-down list without typing, filled with the items and on the first one.
QComboBox* make_drop_down(QWidget* parent, const char* name, const QStringList& items);

}  // namespace corvane::samples
