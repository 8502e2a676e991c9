// Scripts for the sample programs: steps a person would take (click, choose,
// type, open) and what they would wait for, one step a line, so that the
// programs can be run and checked without anyone at the screen.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

namespace corvane::samples {

enum class StepKind {
  Click,         // click <control>
  Choose,        // choose <drop-down> <item>
  Type,          // type <text>: answers the input box that is open (or opens next)
  Open,          // open <file>: answers the file-open dialog
  ExpectBox,     // expect-box <text>: a message box with this text may appear
  WaitBox,       // wait-box <text> [seconds]
  Wait,          // wait <control> <text> [seconds]
  WaitShown,     // wait-shown <window> [seconds]
  WaitHidden,    // wait-hidden <window> [seconds]
  WaitFile,      // wait-file <path> <size> [seconds]
  Check,         // check <control> <text>
  CheckEnabled,  // check-enabled <control> yes|no
  Sleep,         // sleep <milliseconds>
  Echo,          // echo <text>
  Screenshot,    // screenshot <window> <file.png>
  Quit,          // quit
};

struct Step {
  StepKind kind;
  QString target;      // control, window, path, or the text of type/expect-box/wait-box/echo
  QString value;       // text, item, size, yes/no
  int timeout_ms = 0;  // for waits; sleep's duration
  int line = 0;
  QString source;      // the line as written
};

struct ParsedScript {
  std::vector<Step> steps;
  QString error;  // empty when the script is sound
};

constexpr int kDefaultWaitSeconds = 60;

// Words separated by blanks; "double quotes" keep blanks (and backslashes) in one word.
std::optional<QStringList> split_words(const QString& line);
ParsedScript parse_script(const QString& text);

}  // namespace corvane::samples
