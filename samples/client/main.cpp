// demo_client: the sample client program.
#include <QApplication>

#include "corvlib/inprogram.h"
#include "samples/client/client_form.h"
#include "samples/common/program.h"
#include "samples/common/qt_bridge.h"

namespace samples = corvane::samples;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("demo_client");
  const samples::ProgramOptions options = samples::parse_command_line(
      app,
      "The sample client: connects to the sample server, sends a file with the "
      "bi-directional transfer, asks the server for its test file and logs off.");
  std::unique_ptr<samples::ScriptRunner> runner = samples::load_script(options);

  samples::QtBridge bridge;
  if (runner) runner->start();
  // A missing driver has been reported; the program cannot run without it.
  corvane::corvlib::inprogram::StartLibrary();
  // A script that ended during start-up (an unexpected box) ends the program.
  if (runner && runner->finished()) return runner->exit_code();

  samples::client::TForm1 form;
  form.show();
  const int status = QApplication::exec();
  return runner ? runner->exit_code() : status;
}
