#pragma once

#include "lot/Lot.h"
#include "publish/PublishSettings.h"

#include <QString>
#include <QStringList>

namespace ambrel {

// What ambrel-logger --record is told on its command line, read once.
struct RecorderOptions {
    QString port;
    QString folder;          // of the CSV files and the fill queue
    int every = 100;         // rows per save
    qint64 limitMs = 0;      // --for; 0: until stopped
    PublishSettings publish; // enabled with --mqtt
    bool lots = false;       // with --nominal: lots of this product
    Product product;
};

// Ten years: a recorder meant to run longer needs no limit at all.
inline constexpr qint64 MaxRecordMs = 10 * 36525LL * 24 * 3600 * 1000 / 100;

// "90", "90s", "15m", "8h" in milliseconds; -1 for anything else or beyond MaxRecordMs.
qint64 durationMs(const QString& text);

// Reads the arguments (the program's name first). --help and --version are
// answered here and end the program; a problem comes back as its text, with
// the options as far as they were read.
RecorderOptions parseRecorderOptions(const QStringList& arguments, QString& problem);

} // namespace ambrel
