#pragma once

#include "run/Run.h"

#include <QCommandLineOption>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace ambrel {

// What the program was asked to do, read from its arguments before anything
// needs a display: the window, --fills, --record, --verify, --new-signing-key or --report.
struct CommandLine {
    enum class Mode { Window, Fills, Record, Verify, NewKey, Report };
    Mode mode = Mode::Window;
    QString problem; // not empty: refused, with the reason (exit code 2)
    bool help = false;
    bool version = false;
    // The window: the port to put in its field.
    QString port;
    // --fills
    QStringList files;
    qint64 tolerance = 10;
    bool allFills = false;
    QString reportFolder; // --lot-reports
    // --report FILE... [--from T] [--to T] [--shift NAME]; the shifts in run.shifts
    std::optional<qint64> reportFromMs, reportToMs;
    QString reportShift;
    // --record; and what --fills --nominal reads too: the machine and the product.
    RunDescription run;
    qint64 limitMs = 0;      // --for; 0: until stopped
    bool folderFull = false; // the output folder is there but full: the rows wait in memory
    // --verify FOLDER [--public-key KEY]; --new-signing-key FILE
    QString verifyFolder;
    std::optional<QByteArray> publicKey;
    std::optional<PublishSettings> verifyBroker; // --broker: the chain heads it keeps
    QString newKeyFile;
};

// Ten years: a recorder meant to run longer needs no limit at all.
inline constexpr qint64 MaxRecordMs = 10 * 36525LL * 24 * 3600 * 1000 / 100;

// "90", "90s", "15m", "8h" in milliseconds; -1 for anything else or beyond MaxRecordMs.
qint64 durationMs(const QString& text);

// The arguments, the program's name first. The window's mode passes the
// options Qt's application object takes (-platform, -style, ...) through.
CommandLine parseCommandLine(const QStringList& arguments);

// Why the window cannot open, said before Qt would abort trying (empty: a
// display may be there): no -platform, no QT_QPA_PLATFORM, and neither
// DISPLAY nor WAYLAND_DISPLAY in `environment`.
QString noDisplayProblem(const QStringList& arguments, const QProcessEnvironment& environment);

// The options of a mode, in the order --help lists them, and its help text
// (which names the program by the application object).
QList<QCommandLineOption> modeOptions(CommandLine::Mode mode);
QString helpText(CommandLine::Mode mode);

} // namespace ambrel
