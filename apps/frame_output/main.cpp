// Pellumo: runs one task whose output is the frame output adapter and shows every frame
// the task hands over. Start-up prepares the process (number format, floating-point
// masking, the main-thread call queue on Qt's event loop), creates the main window, loads
// the LibAV folder next to the program file (a dialog shows the loader's message when
// that fails) and runs the event loop. Everything here runs on the GUI thread.
#include "FrameOutputFrm.h"
#include "ProgramSupport.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char *argv[]) {
  QApplication app(argc, argv);
  PrepareProcess();
  TfrmFrameOutput form;
  form.show();
  QTimer::singleShot(0, &form, [&form] { form.LoadAtStart(); });
  return app.exec();
}
