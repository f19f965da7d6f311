#pragma once

#include "link/LinkView.h"

#include <QObject>
#include <QString>

namespace ambrel {

class Recording;
class Run;
class TThreadSerial;
struct SaveResult;

// The recorder's head: a line per event (connected, file started, save
// failed, link lost, lots, alarms, and what the outputs tell), and on a
// terminal one live line of frames, rows written, file, link state, bytes
// waiting and the outputs' status lines.
class RecorderConsole : public QObject, public LinkView {
public:
    RecorderConsole(Recording& recording, Run& run, bool terminal);

    void watch(const TThreadSerial* link) { m_link = link; }
    void event(const QString& text);
    void live();
    qint64 frames() const { return m_frames; }
    qint64 rowsWritten() const { return m_rowsWritten; }

    void showLinkStatus(LinkStatus status) override;

private:
    void saved(const SaveResult& result);

    Run& m_run;
    const TThreadSerial* m_link = nullptr;
    bool m_terminal;
    QString m_state = QStringLiteral("opening");
    QString m_file;
    QString m_lastError;
    qint64 m_frames = 0;
    qint64 m_rowsWritten = 0;
    qint64 m_rowsHeld = 0;
    QStringList m_alarmIds; // the alarms active, as last said
};

} // namespace ambrel
