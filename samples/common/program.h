// What both sample programs do at start besides their forms: the command
// line (--help, --script, --timeout) and the script runner it may ask for.
#pragma once
#include <memory>

#include <QApplication>
#include <QCommandLineOption>
#include <QList>
#include <QMap>
#include <QString>

#include "samples/common/script_runner.h"

namespace corvane::samples {

struct ProgramOptions {
  QString script;          // empty: a person drives the program
  int timeout_seconds = 0; // the whole script's limit; 0: the default
  QMap<QString, QString> values;  // the program's own options that were given, by their long name
};

constexpr int kDefaultScriptTimeoutSeconds = 300;

// Parses the command line; --help prints the usage and ends the program, an
// unknown option ends it with status 1, a bad --timeout with status 2.
// `own` are the program's own options (each with a value).
ProgramOptions parse_command_line(QApplication& app, const QString& description,
                                  const QList<QCommandLineOption>& own = {});

// The runner for --script, or nullptr without one. A script that cannot be
// read or parsed ends the program with status 2.
std::unique_ptr<ScriptRunner> load_script(const ProgramOptions& options);

}  // namespace corvane::samples
