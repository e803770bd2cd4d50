// Jorrin, the batch converter: start-up prepares the process (number format,
// floating-point masking, the process-wide loader and log worker, the main-thread call
// queue on Qt's event loop). With --batch or --list-presets it runs without a window or a
// display (BatchConvert, on a QCoreApplication); otherwise it creates the main window,
// adds the files named on the command line (as a desktop entry's %F passes them) through
// the options dialog, and runs the event loop; the media libraries are loaded from the
// LibAV folder next to the program file when the first file is added. Everything here
// runs on the GUI thread.
#include "BatchConvert.h"
#include "ConverterFrm.h"
#include "ProgramSupport.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char *argv[]) {
  QStringList args;
  for (int i = 1; i < argc; i++)
    args << QString::fromLocal8Bit(argv[i]);
  if (IsBatchCall(args)) {
    QCoreApplication app(argc, argv);
    PrepareProcess();
    return RunBatch(args);
  }
  QApplication app(argc, argv);
  PrepareProcess();
  TfrmConverter form;
  form.show();
  if (!args.isEmpty())
    QTimer::singleShot(0, &form, [&form, args] { form.AddFiles(args); });
  return app.exec();
}
