#include "ui/UnitAbout.h"
#include "ui/UnitGraph.h"
#include "ui/UnitMain.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QLineEdit>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ambrel-Data-logger"));
    QApplication::setApplicationDisplayName(QStringLiteral("Ambrel-Data-logger"));
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Data logger and remote panel for the Ambrel filling machine"));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Serial port to put in the port field."),
                                        QStringLiteral("NAME"));
    parser.addOption(portOption);
    parser.process(app);

    using namespace ambrel;
    TFormMain formMain;
    TFormGraph formGraph([&formMain] { return formMain.EditOutputPath->text(); });
    TFormAbout formAbout;
    formMain.setWindows(&formGraph, &formAbout);
    if (parser.isSet(portOption))
        formMain.EditPort->setText(parser.value(portOption));

    formMain.show();
    return app.exec();
}
