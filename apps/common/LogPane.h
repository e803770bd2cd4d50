// The programs' log pane: a read-only text view that keeps at most MaxLines lines.
// AddLine may be called from any thread (the log thread, a task's muxing thread, the GUI
// thread): it only appends to a pending list under the pane's lock; a timer on the GUI
// thread moves what is pending into the view every FlushIntervalMs, so a chatty log costs
// the GUI one append per interval and never makes the caller wait for the GUI. When more
// than MaxLines lines are pending, the oldest are dropped and a line says how many.
// Ownership: the pane is a widget owned by its parent; the pending list is its own.
#pragma once

#include <QPlainTextEdit>
#include <QStringList>
#include <QTimer>

#include <mutex>

class TLogPane : public QPlainTextEdit {
  Q_OBJECT
public:
  static constexpr int MaxLines = 5000;
  static constexpr int FlushIntervalMs = 50;

  explicit TLogPane(QWidget *AParent = nullptr);

  // Any thread. Line breaks inside ALine start further lines.
  void AddLine(const QString &ALine);
  // GUI thread: moves the pending lines into the view now.
  void Flush();

private:
  std::mutex FLock; // guards FPending and FDropped
  QStringList FPending;
  qint64 FDropped = 0;
  QTimer FTimer;
};
