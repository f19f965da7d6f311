#pragma once

#include "log/LineLog.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QTimer;

namespace ambrel {

class LineLogModel;

// The line monitor: every line the link reads, with the time it came and
// what it is (valid, or invalid and why), as text or as hexadecimal bytes.
// It follows the newest line, or holds still while paused (the lines are
// still recorded); Find looks through the lines kept.
class TFormMonitor : public QWidget {
    Q_OBJECT
public:
    explicit TFormMonitor(const LineLog& log, QWidget* parent = nullptr);
    ~TFormMonitor() override;

    // New lines are in the log: shown at the next refresh while live.
    void linesAdded();
    void showAndRaise();
    void ButtonPauseClick();
    // The next line holding the text in EditFind, selected; false when none.
    bool findNext(bool forward = true);

    QPushButton* ButtonPause;
    QComboBox* ComboBoxShow;
    QLineEdit* EditFind;
    QPushButton* ButtonFindNext;
    QPushButton* ButtonFindPrevious;
    QLabel* LabelCount;
    QTableView* TableLines;
    LineLogModel* Model;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refresh();

    const LineLog& m_log;
    QTimer* m_refresh;
    bool m_paused = false;
};

} // namespace ambrel
