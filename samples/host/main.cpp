// demo_host: a multi-node host over the line driver, with the transfer dialog.
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QTemporaryDir>

#include "platform/message_box.h"
#include "samples/common/program.h"
#include "samples/common/qt_bridge.h"
#include "samples/host/host_settings.h"
#include "samples/host/host_window.h"
#include "samples/host/line_driver.h"

namespace samples = corvane::samples;
namespace host = corvane::samples::host;

namespace {

// Shown in a message box when load() fails.
constexpr char kNoDriver[] = "Cannot load or locate LINEDRV.DLL";
constexpr char kErrorCaption[] = "Error";

// A whole number from first to last, or the program ends with status 2.
int number_option(const samples::ProgramOptions& options, const char* name, int fallback, int first, int last) {
  if (!options.values.contains(name)) return fallback;
  bool ok = false;
  const int n = options.values[name].toInt(&ok);
  if (!ok || n < first || n > last) {
    std::fprintf(stderr, "demo_host: --%s takes a number from %d to %d\n", name, first, last);
    std::exit(2);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("demo_host");
  const QList<QCommandLineOption> own = {
      {"nodes", QString("Serve callers on <count> telnet nodes, TELN1 and on (default %1).").arg(host::kDefaultNodes),
       "count"},
      {"port", QString("Take telnet callers on TCP port <port> (default %1).").arg(host::kDefaultTelnetPort), "port"},
      {"files",
       QString("Offer the files in <folder> for download (default %1; drive letters are mapped).")
           .arg(host::kDefaultFiles),
       "folder"},
      {"uploads", QString("Store uploads in <folder> and nowhere else (default %1).").arg(host::kDefaultUploads),
       "folder"},
  };
  const samples::ProgramOptions options = samples::parse_command_line(
      app,
      "The sample host: answers callers on telnet nodes (and on the serial lines named in "
      "LINEDRV.INI [Ports]) as a modem host does, offers them a menu over the line, sends and "
      "receives their files with Zmodem, Ymodem or Kermit in a transfer dialog, and hangs up.",
      own);
  host::HostSettings settings;
  settings.nodes = number_option(options, "nodes", host::kDefaultNodes, 1, host::kMostNodes);
  settings.telnet_port = number_option(options, "port", host::kDefaultTelnetPort, 1, 65535);
  settings.files = options.values.value("files", host::kDefaultFiles).toStdString();
  settings.uploads = options.values.value("uploads", host::kDefaultUploads).toStdString();
  // The script runner starts before the driver loads; the early returns below give their own
  // status instead of the runner's exit code.
  std::unique_ptr<samples::ScriptRunner> runner = samples::load_script(options);

  samples::QtBridge bridge;
  if (runner) runner->start();
  host::LineDriver driver;
  if (!driver.load()) {
    corvane::platform::message_box(nullptr, kNoDriver, kErrorCaption, corvane::platform::BoxIcon::Stop);
    return 1;
  }
  // The driver reads this run's configuration (the telnet port given here)
  // from a folder of the run's own; the user's files are left as they are.
  QTemporaryDir run;
  std::string error;
  // prepare_run writes this run's driver configuration into the temporary folder. If it gives no
  // reason, a general message is printed instead.
  if (!run.isValid() || !host::prepare_run(driver.config_directory(), run.path().toStdString(), settings, &error)) {
    std::fprintf(stderr, "demo_host: %s\n", error.empty() ? "cannot make the run's folder" : error.c_str());
    return 2;
  }
  // Offered files go to the driver by full path, and a batch's file list is split at blanks,
  // commas and semicolons, so the folder's path may hold none of them.
  if (settings.files.find_first_of(" \t,;") != std::string::npos) {
    std::fprintf(stderr, "demo_host: the download folder's path may hold no blank, comma or semicolon: %s\n",
                 settings.files.c_str());
    return 2;
  }
  ::setenv("CORVANE_CONFIG_DIR", run.path().toLocal8Bit().constData(), 1);

  int status = 0;
  {
    // The window lives in its own block so that it is destroyed before driver.unload() frees the
    // entries its sessions call.
    host::HostWindow window(driver, settings);
    // With no line open there is nothing to serve, so the program ends with status 1.
    if (window.start() == 0) {
      corvane::platform::message_box(nullptr, "No line could be opened", kErrorCaption,
                                     corvane::platform::BoxIcon::Stop);
      return 1;
    }
    window.show();
    status = QApplication::exec();
    // stop() runs after the event loop ends, while the driver is still loaded.
    window.stop();
  }
  driver.unload();
  // When a script ran, its exit code replaces the event loop's status.
  return runner ? runner->exit_code() : status;
}
