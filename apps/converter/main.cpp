// Jorrin, the batch converter: start-up prepares the process (number format,
// floating-point masking, the process-wide loader and log worker, the main-thread call
// queue on Qt's event loop), creates the main window and runs the event loop; the media
// libraries are loaded from the LibAV folder next to the program file when the first
// file is added. Everything here runs on the GUI thread.
#include "ConverterFrm.h"
#include "ProgramSupport.h"

#include <QApplication>

int main(int argc, char *argv[]) {
  QApplication app(argc, argv);
  PrepareProcess();
  TfrmConverter form;
  form.show();
  return app.exec();
}
