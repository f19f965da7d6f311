#include "AppIcon.h"
#include "ui/AppWindows.h"
#include "ui/ShutdownSignals.h"
#include "ui/UnitMain.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QLineEdit>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ambrel-Data-logger"));
    QApplication::setApplicationVersion(QStringLiteral(AMBREL_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("io.github.ambrel.DataLogger"));
    QApplication::setWindowIcon(appIcon());
    // The program ends when its main window closes, not when the last window does.
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Data logger and remote panel for the Ambrel filling machine"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Serial port to put in the port field."),
                                        QStringLiteral("NAME"));
    parser.addOption(portOption);
    parser.process(app);

    ambrel::AppWindows windows;
    if (parser.isSet(portOption))
        windows.main->EditPort->setText(parser.value(portOption));
    ambrel::ShutdownSignals termination(*windows.main);
    windows.main->show();
    return app.exec();
}
