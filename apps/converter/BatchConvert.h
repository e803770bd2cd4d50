// Jorrin's batch mode, for scripts and servers: converts the files named on the command
// line with one preset, without a window or a display (a QCoreApplication), and lists the
// presets.
//
//   Jorrin --batch --preset NAME [--tasks N] [--out DIR] [--overwrite] [--option KEY=VALUE]... FILE...
//   Jorrin --list-presets
//
// Each file's command line comes from the options dialog's builder (OutputCommand) with
// the dialog's defaults, the preset and the --option values; the list runs through the
// encoder component, N files at once. A file whose output (the builder's "_(new)" name)
// exists is skipped unless --overwrite is given; --out DIR is created when missing. On a
// terminal each file has a progress line redrawn in place; otherwise one plain line per
// file when it ends. A summary follows (converted, failed, skipped), each failed file is
// named with the first error line the log gave for it, and the exit status is 1 when a
// file failed (2 for a usage error). Ctrl-C stops the tasks gracefully (their outputs
// closed properly), a second one ends the program at once.
//
// Threads: everything here runs on the main thread, which serves the component's events
// through the Qt event loop; the log thread only records the first error line of each
// task under a lock, and the signal handler only counts signals.
// Ownership: the run owns its components; the arguments are copied.
#pragma once

#include <QStringList>

// Whether the arguments (without the program name) ask for the batch mode or the preset
// list.
bool IsBatchCall(const QStringList &AArgs);

// Runs the batch mode or prints the preset list (stdout); the exit status. The
// QCoreApplication exists and PrepareProcess has run.
int RunBatch(const QStringList &AArgs);

// The options --option takes, with what each sets, one per line (also for --help).
QString BatchOptionHelp();
