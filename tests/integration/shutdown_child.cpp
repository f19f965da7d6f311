// The program as its main() starts it, connected at once with logging on, for
// the tests that send it real termination signals.
//   shutdown_child PORT OUTPUT_FOLDER [FILL_TOLERANCE]
// With a tolerance, the fill report is open and set to it.
#include "platform/TerminationSignals.h"
#include "ui/AppWindows.h"
#include "ui/fills/UnitFills.h"
#include "ui/main/UnitMain.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QSpinBox>
#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc < 3)
        return 2;
    ambrel::AppWindows windows;
    ambrel::TerminationSignals termination([&](int) { windows.main->shutDown(); });
    ambrel::TFormMain& main = *windows.main;
    main.EditPort->setText(QString::fromLocal8Bit(argv[1]));
    main.EditOutputPath->setText(QString::fromLocal8Bit(argv[2]));
    main.CheckBoxEnableLogging->setChecked(true);
    main.SpinEditSaveEveryXEntries->setValue(100);
    main.show();
    if (argc > 3) {
        main.BitBtnFillsClick();
        windows.fills->SpinEditTolerance->setValue(std::atoi(argv[3]));
    }
    main.ButtonConnectDisconnectClick();
    std::printf("%s\n", main.LinkThread->Connected ? "connected" : "not connected");
    std::fflush(stdout);
    return app.exec();
}
