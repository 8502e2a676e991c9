// Script parsing: lines into steps, with a clear message for a bad line.
#include "samples/common/script.h"

#include <map>

namespace corvane::samples {
namespace {

// The fixed form of each step: how many words follow the command, and whether one more word may
// follow as a time.
struct Shape {
  StepKind kind;
  int words;         // words after the command
  bool has_timeout;  // an optional last word in seconds
};

// The table is built once, on first use. find() matches the command exactly, so "Click" is an
// unknown step.
const std::map<QString, Shape>& shapes() {
  static const std::map<QString, Shape> s{
      {"click", {StepKind::Click, 1, false}},
      {"choose", {StepKind::Choose, 2, false}},
      {"type", {StepKind::Type, 1, false}},
      {"open", {StepKind::Open, 1, false}},
      {"expect-box", {StepKind::ExpectBox, 1, false}},
      {"wait-box", {StepKind::WaitBox, 1, true}},
      {"wait", {StepKind::Wait, 2, true}},
      {"wait-shown", {StepKind::WaitShown, 1, true}},
      {"wait-hidden", {StepKind::WaitHidden, 1, true}},
      {"wait-file", {StepKind::WaitFile, 2, true}},
      {"check", {StepKind::Check, 2, false}},
      {"check-enabled", {StepKind::CheckEnabled, 2, false}},
      {"sleep", {StepKind::Sleep, 1, false}},
      {"echo", {StepKind::Echo, 1, false}},
      {"screenshot", {StepKind::Screenshot, 2, false}},
      {"quit", {StepKind::Quit, 0, false}},
  };
  return s;
}

}  // namespace

std::optional<QStringList> split_words(const QString& line) {
  QStringList words;
  QString word;
  bool quoted = false;
  bool in_word = false;
  // A quote opens or closes quoting anywhere in a word, and the quote marks are dropped. So a"b
  // c"d is the single word "ab cd", and "" alone gives an empty word.
  for (QChar c : line) {
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '"') {
      quoted = true;
      in_word = true;
    } else if (c.isSpace()) {
      if (in_word) words << word;
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  // An unclosed quote rejects the whole line rather than taking the rest of it as one word.
  if (quoted) return std::nullopt;
  if (in_word) words << word;
  return words;
}

ParsedScript parse_script(const QString& text) {
  ParsedScript out;
  const QStringList lines = text.split('\n');
  for (int n = 0; n < lines.size(); ++n) {
    const QString line = lines[n].trimmed();
    // Blank lines and lines starting with # are skipped but still counted, so messages keep the
    // file's own line numbers.
    if (line.isEmpty() || line.startsWith('#')) continue;
    auto fail = [&](const QString& why) {
      out.error = QString("line %1: %2: %3").arg(n + 1).arg(why, line);
      // The first bad line empties the steps gathered so far, so a faulty script never runs in
      // part.
      out.steps.clear();
      return out;
    };
    std::optional<QStringList> words = split_words(line);
    if (!words) return fail("unclosed quote");
    // A line that is not blank always yields at least one word, possibly empty, so takeFirst has
    // something to take.
    const QString command = words->takeFirst();
    auto it = shapes().find(command);
    if (it == shapes().end()) return fail("unknown step");
    const Shape& shape = it->second;
    Step step{shape.kind, {}, {}, 0, n + 1, line};
    // echo accepts any number of words and joins them with single blanks, so its text has no shape
    // to check.
    if (shape.kind == StepKind::Echo) {
      step.target = words->join(' ');
      out.steps.push_back(step);
      continue;
    }
    int given = int(words->size());
    step.timeout_ms = kDefaultWaitSeconds * 1000;
    // A time is taken only when exactly one word more than the shape's count is given. Example:
    // "wait Form.Label done 2.5" waits 2500 ms, while "wait-shown Form" keeps the 60 s default.
    if (shape.has_timeout && given == shape.words + 1) {
      bool ok = false;
      const double seconds = words->last().toDouble(&ok);
      if (!ok || seconds <= 0) return fail("the last word must be a time in seconds");
      step.timeout_ms = int(seconds * 1000);
      words->removeLast();
      --given;
    }
    if (given != shape.words) return fail(QString("%1 word(s) expected after %2").arg(shape.words).arg(command));
    if (shape.words >= 1) step.target = (*words)[0];
    if (shape.words >= 2) step.value = (*words)[1];
    // sleep keeps its duration in timeout_ms; the runner compares it with the step's clock and
    // never treats it as a limit.
    if (shape.kind == StepKind::Sleep) {
      bool ok = false;
      step.timeout_ms = step.target.toInt(&ok);
      if (!ok || step.timeout_ms < 0) return fail("sleep takes milliseconds");
    }
    if (shape.kind == StepKind::WaitFile) {
      bool ok = false;
      // Here the size is only checked to be a whole number; the runner converts it again when
      // comparing.
      step.value.toLongLong(&ok);
      if (!ok) return fail("wait-file takes a size in bytes");
    }
    if (shape.kind == StepKind::CheckEnabled && step.value != "yes" && step.value != "no")
      return fail("check-enabled takes yes or no");
    out.steps.push_back(step);
  }
  return out;
}

}  // namespace corvane::samples
