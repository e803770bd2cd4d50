/*
 * Moves log lines from any thread into the view in batches. AddLine only appends to a locked
 * pending list, and a timer flushes that list into the view.
 */
#include "LogPane.h"

TLogPane::TLogPane(QWidget *AParent) : QPlainTextEdit(AParent) {
  setReadOnly(true);
  // Bounds the view itself to MaxLines blocks, in the same way the pending list is bounded.
  setMaximumBlockCount(MaxLines);
  setLineWrapMode(QPlainTextEdit::NoWrap); // long lines scroll sideways
  setUndoRedoEnabled(false);
  FTimer.setInterval(FlushIntervalMs);
  // The timer belongs to the pane, so Flush runs on the thread that owns the pane.
  connect(&FTimer, &QTimer::timeout, this, &TLogPane::Flush);
  FTimer.start();
}

void TLogPane::AddLine(const QString &ALine) {
  std::lock_guard<std::mutex> g(FLock);
  FPending << ALine;
  // Keeps only the newest MaxLines lines and counts the rest. For example, 5003 pending lines drop
  // the oldest 3 and add 3 to FDropped.
  if (FPending.size() > MaxLines) {
    FDropped += FPending.size() - MaxLines;
    FPending.erase(FPending.begin(), FPending.begin() + (FPending.size() - MaxLines));
  }
}

void TLogPane::Flush() {
  QStringList lines;
  qint64 dropped;
  {
    std::lock_guard<std::mutex> g(FLock);
    // Swapping takes the whole batch in constant time under the lock; the slower view update then
    // runs without blocking AddLine.
    lines.swap(FPending);
    dropped = FDropped;
    FDropped = 0;
  }
  if (lines.isEmpty())
    return;
  if (dropped)
    lines.prepend(QString("... %1 log lines dropped ...").arg(dropped));
  // Appends the whole batch in a single call.
  appendPlainText(lines.join('\n'));
}
