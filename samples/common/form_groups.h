// The controls both sample programs' main forms share: the "Activity" group
// (status, last frame command and data), the "Server Configuration" group
// (the baud label and PortSelection) and the download directory choice.
#pragma once
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QRect>

namespace corvane::samples {

// What both main forms show and how often their timers poll.
constexpr const char* kConnectedText = "Connected";
constexpr const char* kNotConnectedText = "Not Connected";
constexpr int kStartIntervalMs = 1000;      // Timer1 at start
constexpr int kConnectedIntervalMs = 300;   // Timer1 once connected

struct ActivityGroup {
  QGroupBox* box;
  QLabel* status;        // StatusText, "Waiting for a Connection" at first
  QLabel* last_command;  // LastCommandNum, "None" at first
  QLabel* last_data;     // LastCommandData, "None" at first
};
// GroupBox1 at `where`; the value labels are value_width wide.
ActivityGroup make_activity_group(QWidget* parent, const QRect& where, int value_width);

struct ConfigurationGroup {
  QGroupBox* box;
  QComboBox* ports;  // PortSelection
};
// GroupBox2 at `where`, with the "38400 Baud" label named baud_label_name.
ConfigurationGroup make_configuration_group(QWidget* parent, const QRect& where, const char* baud_label_name);

// Label11 "Download Directory: " at (x, y) and DownloadDir beside it.
QComboBox* make_download_dir_choice(QWidget* parent, int x, int y);

}  // namespace corvane::samples
