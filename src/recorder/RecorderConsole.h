#pragma once

#include "link/LinkView.h"

#include <QObject>
#include <QString>

namespace ambrel {

class Recording;
class TThreadSerial;
struct SaveResult;

// The recorder's head: a line per event (connected, file started, save
// failed, link lost, broker changes), and on a terminal one live line of
// frames, rows written, file, link state and bytes waiting.
class RecorderConsole : public QObject, public LinkView {
public:
    RecorderConsole(Recording& recording, bool terminal);

    void watch(const TThreadSerial* link) { m_link = link; }
    void event(const QString& text);
    void live();
    qint64 frames() const { return m_frames; }
    qint64 rowsWritten() const { return m_rowsWritten; }
    // The broker's closing figures, once it has been left.
    void brokerSummary();

    void showLinkStatus(LinkStatus status) override;

private:
    void saved(const SaveResult& result);
    void brokerChanged();

    Recording& m_recording;
    const TThreadSerial* m_link = nullptr;
    bool m_terminal;
    QString m_state = QStringLiteral("opening");
    QString m_file;
    QString m_lastError;
    QString m_brokerState;
    qint64 m_frames = 0;
    qint64 m_rowsWritten = 0;
    qint64 m_rowsHeld = 0;
    int m_held = 0;
    qint64 m_lost = 0;
};

} // namespace ambrel
