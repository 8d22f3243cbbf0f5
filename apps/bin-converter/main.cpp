// VaskorBinConvert: converts the settings tables of a Vandrel Bin directory to engine tables.
#include <QApplication>

#include "apps/bin-converter/unit1.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  vaskor::binconvert::TForm1 form;
  form.show();
  return application.exec();
}
