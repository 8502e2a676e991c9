// demo_server: the sample server program.
#include <QApplication>

#include "corvlib/inprogram.h"
#include "samples/common/program.h"
#include "samples/common/qt_bridge.h"
#include "samples/server/intro_dialog.h"
#include "samples/server/server_form.h"

namespace samples = corvane::samples;

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("demo_server");
  const samples::ProgramOptions options = samples::parse_command_line(
      app,
      "The sample server: waits for a caller on the chosen port, shows the last frame "
      "received, and sends C:\\TESTSEND.ZIP when the client asks for it.");
  std::unique_ptr<samples::ScriptRunner> runner = samples::load_script(options);

  samples::QtBridge bridge;
  if (runner) runner->start();
  // A missing driver has been reported; the program cannot run without it.
  corvane::corvlib::inprogram::StartLibrary();
  // A script that ended during start-up (an unexpected box) ends the program.
  if (runner && runner->finished()) return runner->exit_code();

  samples::server::TForm1 form;
  auto intro = std::make_unique<samples::server::TIntroDialog>();
  intro->exec();
  intro.reset();
  if (runner && runner->finished()) return runner->exit_code();
  form.show();
  const int status = QApplication::exec();
  return runner ? runner->exit_code() : status;
}
