// The sample programs' command line and script loading.
#include "samples/common/program.h"

#include <cstdio>
#include <cstdlib>

#include <QCommandLineParser>
#include <QFile>

namespace corvane::samples {
namespace {

constexpr const char* kScriptHelp =
    "Plays the steps in <file> against the program's own windows, as a person "
    "would, prints what the windows show, and ends the program after the last "
    "step (status 0 when every step held). Steps, one a line: click <control>, "
    "choose <drop-down> <item>, type <text>, open <file>, expect-box <text>, "
    "wait-box <text> [s], wait <control> <text> [s], wait-shown <window> [s], "
    "wait-hidden <window> [s], wait-file <path> <size> [s], check <control> <text>, "
    "check-enabled <control> yes|no, sleep <ms>, echo <text>, screenshot <window> <file.png>, quit. See docs/samples.md.";

}  // namespace

ProgramOptions parse_command_line(QApplication& app, const QString& description,
                                  const QList<QCommandLineOption>& own) {
  QCommandLineParser parser;
  parser.setApplicationDescription(
      description +
      "\n\nWithout options the program is the window a person uses. Qt's own options "
      "(for instance -platform offscreen) apply as in every Qt program.");
  parser.addHelpOption();
  QCommandLineOption script({"s", "script"}, kScriptHelp, "file");
  QCommandLineOption timeout("timeout",
                             QString("With --script: end the program with status 3 when the script "
                                     "has not finished after <seconds> (default %1).")
                                 .arg(kDefaultScriptTimeoutSeconds),
                             "seconds");
  parser.addOption(script);
  parser.addOption(timeout);
  // The program's own options are added beside --script and --timeout so that process() accepts
  // them.
  for (const QCommandLineOption& o : own) parser.addOption(o);
  parser.process(app);

  ProgramOptions options;
  // Each value is stored under the last of the option's names, so an option made as {"p", "port"}
  // is found as "port". It is stored only when the option was given.
  for (const QCommandLineOption& o : own)
    if (parser.isSet(o)) options.values[o.names().last()] = parser.value(o);
  options.script = parser.value(script);
  // The default stands unless --timeout was given. A value that is not a whole number (such as
  // "1.5"), or one of zero or below, ends the program with status 2 before any window exists.
  options.timeout_seconds = kDefaultScriptTimeoutSeconds;
  if (parser.isSet(timeout)) {
    bool ok = false;
    options.timeout_seconds = parser.value(timeout).toInt(&ok);
    if (!ok || options.timeout_seconds <= 0) {
      std::fprintf(stderr, "%s: --timeout takes a number of seconds\n", qPrintable(app.applicationName()));
      std::exit(2);
    }
  }
  return options;
}

std::unique_ptr<ScriptRunner> load_script(const ProgramOptions& options) {
  // Without --script a person drives the program, and the caller gets nullptr.
  if (options.script.isEmpty()) return nullptr;
  const QString name = QCoreApplication::applicationName();
  QFile file(options.script);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    std::fprintf(stderr, "%s: cannot read the script %s\n", qPrintable(name), qPrintable(options.script));
    std::exit(2);
  }
  ParsedScript parsed = parse_script(QString::fromUtf8(file.readAll()));
  if (!parsed.error.isEmpty()) {
    std::fprintf(stderr, "%s: %s: %s\n", qPrintable(name), qPrintable(options.script), qPrintable(parsed.error));
    std::exit(2);
  }
  auto runner = std::make_unique<ScriptRunner>(std::move(parsed.steps), name);
  // The limit is passed on to the runner, whose start() may arm the watchdog that ends the program
  // with status 3.
  runner->set_overall_timeout(options.timeout_seconds);
  return runner;
}

}  // namespace corvane::samples
