#pragma once

#include "FillTracker.h"
#include "base/Errors.h"

#include <QStringList>
#include <functional>
#include <vector>

namespace ambrel {

// The fills in CSV logs written by this program (the header line of the log's
// column captions, then rows of ten cells). The rows are fed to one
// FillTracker in the order of the files and their lines; each file ends as a
// link would, so a fill that runs on into the next file is one fill. The
// rows' local times become UTC; where the clock was set back, the rows'
// order decides. A file whose first line is not that header throws AppError
// naming the file; nothing is guessed. A damaged line (cut short, zeros, a
// cell that cannot be read) is skipped with a warning naming file:line; one
// in the middle marks the fill it falls in. An empty file is skipped too. A file
// named more than once is read once.
//
// The files are read in blocks; `progress`, when given, hears after each
// block the bytes read so far and in all (0 when a file's size is unknown,
// as of a pipe), and stops the analysis by returning false: AnalysisCancelled
// is thrown then.
using AnalysisProgress = std::function<bool(qint64 done, qint64 total)>;
struct AnalysisCancelled {};
inline constexpr qint64 ReadBlockBytes = 1 << 20;
// No line of a log comes near this; a longer one ends the analysis at once.
inline constexpr qsizetype MaxLogLineBytes = 4096;
// Each record goes to `sink` as it is found, so that no more than a block of
// the files is held.
using FillSink = std::function<void(const FillRecord&)>;
// The words that end a warning about a damaged line in the middle of a log,
// which is skipped and named; the fill it falls in says it rests on one.
inline const QString DamagedLine = QStringLiteral("a damaged line");
// `fileBegins`, when given, hears the name of each file as its reading begins.
using FileBegins = std::function<void(const QString& fileName)>;
void readFillsInLogs(const QStringList& fileNames, const FillSink& sink,
                     const AnalysisProgress& progress = {}, QStringList* warnings = nullptr,
                     const FileBegins& fileBegins = {});
// The same reading, hearing each row too: as the status it records (a log
// holds no start state, menu item or self-check: those stay 0, Weighing is
// set for its weighing view) with its instant, after the fills it completes;
// and the end of each file, after the fill it cut short.
struct LogReading {
    FillSink fills;
    std::function<void(const DeviceStatus& row, qint64 utcMs)> rows;
    FileBegins fileBegins;
    std::function<void()> fileEnds;
    AnalysisProgress progress;
    QStringList* warnings = nullptr;
};
void readLogs(const QStringList& fileNames, const LogReading& reading);
std::vector<FillRecord> fillsInLogs(const QStringList& fileNames, const AnalysisProgress& progress = {},
                                    QStringList* warnings = nullptr);

// One file's content, for the same analysis without a file (and for tests).
std::vector<FillRecord> fillsInLog(const QByteArray& content, const QString& fileName,
                                   QStringList* warnings = nullptr);

} // namespace ambrel
