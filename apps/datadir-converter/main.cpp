// The program block of VandrelVaskorConverter: the application object, its title and the main window.
// The default engine and session come from the component layer when it is first used.
#include <QApplication>

#include "apps/datadir-converter/sourcetable.h"
#include "apps/datadir-converter/unit1.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  // The name, not the display name: a display name would be appended to the window's caption.
  QApplication::setApplicationName("Vandrel VASKOR Convert Program");
  vaskor::datadirconvert::TForm1 form(vaskor::datadirconvert::NewParadoxSource);
  form.show();
  return QApplication::exec();
}
