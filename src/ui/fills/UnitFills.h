#pragma once

#include "base/AppendOnlyTable.h"
#include "fill/FillBook.h"
#include "line/ShiftSettings.h"
#include "lot/LotBook.h"

#include <QAbstractTableModel>
#include <QWidget>
#include <atomic>
#include <memory>

class QCheckBox;
class QComboBox;
class QFrame;
class QLineEdit;
class QLabel;
class QPlainTextEdit;
class QLayout;
class QProgressBar;
class QThread;
class QPushButton;
class QSpinBox;
class QTableView;
class QTimer;

namespace ambrel {

class FillHistogram;
class LotChartWidget;
class ShiftChartWidget;
class ShiftCount;

// The records of a FillBook as table rows, handed to the view in batches:
// the columns a person reads, with units in the captions; fills beyond the
// tolerance marked, fills not scored in grey, the full times and notes as
// tool tips.
class FillTableModel : public AppendOnlyTable {
    Q_OBJECT
public:
    explicit FillTableModel(const FillBook* book, QObject* parent = nullptr);
    // Shows another book, from its first row.
    void setBook(const FillBook* book);
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // The record column shown in a view column.
    static int recordColumn(int viewColumn);
    // A text as wide as the widest cell of a view column so far.
    QString widestText(int viewColumn);

protected:
    int rowsNow() const override { return int(m_book->records().size()); }
    int columns() const override;
    QVariant cell(int row, int column) const override;
    QString caption(int column) const override;

private:
    const FillBook* m_book;
    std::vector<int> m_widest;
    size_t m_measured = 0;   // records measured for m_widest
    unsigned m_outcomes = 0; // the outcomes among them, a bit each
};

// The fill report: every fill as a row, statistics and a histogram of the
// deviations; live from the link, or from saved logs.
class TFormFills : public QWidget {
    Q_OBJECT
public:
    static constexpr int RefreshMs = 250;
    static constexpr int DefaultWidth = 960, DefaultHeight = 600;

    explicit TFormFills(QWidget* parent = nullptr);
    ~TFormFills() override;

    void LoadSettings(const QString& fileName);
    void SaveSettings(const QString& fileName);

    // A fill the link completed.
    void addLiveFill(const FillRecord& record);
    void showAndRaise();

    void ButtonExportClick();
    void ButtonClearClick();
    void ButtonOpenLogClick();
    void ButtonLiveClick();
    // Reads the given logs on a thread of their own (what Open log... does
    // with its choice) and shows their fills once read; meanwhile the live
    // fills go on, and a bar shows the progress beside Cancel.
    void openLogs(const QStringList& files);
    void ButtonCancelReadClick();
    // Whether logs are being read for the report.
    bool reading() const { return m_job != nullptr; }

    const FillBook& shownBook() const { return m_showingLive ? m_live : m_logs; }

    // Lots: the product whose lots are judged (none until a user defines one).
    const std::optional<Product>& product() const { return m_product; }
    // What Product... does with the dialog's choice; productChanged tells the recording.
    void setProduct(const std::optional<Product>& product);
    // The same once the QA lock allows it (see setUnlock); false when it did not.
    bool changeProduct(const std::optional<Product>& product);
    // The recording's lots, shown live: the lot under way and its chart.
    void setLotSource(const LotBook* book);
    // The product's control limits were learned from the run's packages: kept
    // with it (saved to Settings.ini), the lot under way going on.
    void limitsLearned(const ambrel::ControlLimits& limits);
    void addLot(const LotVerdict& lot);
    // The active alarms: those not yet acknowledged stand in the banner.
    void showAlarms(const std::vector<Alarm>& alarms);
    void ButtonProductClick();
    void ButtonAcknowledgeClick();

    // Shifts: counted once a user defines them (kept in Settings.ini from then on).
    const ShiftSettings& shiftSettings() const { return m_shiftSettings; }
    // What Shifts... does with the dialog's choice; shiftsChanged tells the recording.
    void setShiftSettings(const ShiftSettings& settings);
    void ButtonShiftsClick();
    // The recording's shifts, shown live in the Shift pane and the stop banner.
    void setShiftSource(std::function<const ShiftCount*()> source);
    // The banner's reason, with its note, for the stop it shows.
    void ButtonStopReasonClick();
    void refreshShift();

    QPushButton* ButtonExport;
    QPushButton* ButtonClear;
    QPushButton* ButtonOpenLog;
    QPushButton* ButtonLive;
    QLabel* LabelTolerance;
    QSpinBox* SpinEditTolerance;
    QProgressBar* ProgressRead;
    QPushButton* ButtonCancelRead;
    QLabel* LabelSource;
    QTableView* TableFills;
    QCheckBox* CheckBoxScoreAll;
    QPushButton* ButtonProduct;
    QPushButton* ButtonNewLot;
    QFrame* PanelAlarm;
    QLabel* LabelAlarm;
    QPushButton* ButtonAcknowledge;
    QWidget* PanelLot;
    QPlainTextEdit* MemoLot;
    LotChartWidget* ChartLot;
    QPlainTextEdit* MemoStatistics;
    FillHistogram* Histogram;
    QPushButton* ButtonShifts;
    QFrame* PanelStop;
    QLabel* LabelStop;
    QComboBox* ComboStopReason;
    QLineEdit* EditStopNote;
    QPushButton* ButtonStopReason;
    QWidget* PanelShift;
    QPlainTextEdit* MemoShift;
    ShiftChartWidget* ChartShift;

    // The audit trail's file, when one is kept: its lines follow the fills in an export.
    void setTrailSource(std::function<QString()> trailFile) { m_trailFile = std::move(trailFile); }
    // Asked before the product changes (the QA lock): false keeps it as it is.
    void setUnlock(std::function<bool(const QString& what)> unlock) { m_unlock = std::move(unlock); }

signals:
    void productChanged(const std::optional<ambrel::Product>& product);
    void newLotAsked();
    // The operator acknowledged these alarms (their IDs).
    void alarmsAcknowledged(const QStringList& alarms);
    void shiftsChanged(const ambrel::ShiftSettings& settings);
    // The operator gave a reason (and a note) for the stop that began at beginMs.
    void stopReasonGiven(qint64 beginMs, const QString& reason, const QString& note);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QLayout* buildButtonBar();
    QWidget* buildAlarmBanner();
    QWidget* buildLotPanel(QWidget* parent);
    QWidget* buildStopBanner();
    QWidget* buildShiftPanel(QWidget* parent);
    void refreshLots();
    QWidget* buildReport();
    void wireHandlers();
    // One reading of logs; the reading thread and the window share it.
    struct ReadJob {
        QStringList files;
        std::atomic<bool> cancel{false};
        std::atomic<qint64> done{0}, total{0};
        QStringList warnings; // written by the reading thread, read after it has handed over
    };
    void logsRead(const std::shared_ptr<ReadJob>& job, std::vector<FillRecord> records, const QString& error);
    void showReadProgress();
    void readingEnded();
    void showBook(bool live);
    void refresh();
    void fitColumns();
    void scheduleRefresh();

    FillBook m_live;
    FillBook m_logs;
    bool m_showingLive = true;
    FillTableModel* m_model;
    std::vector<int> m_fitted; // the widths fitColumns set last
    std::optional<Product> m_product;
    bool m_keepProduct = false; // written to Settings.ini: defined by a user, or found there
    const LotBook* m_lotBook = nullptr;
    QStringList m_closedLots; // newest first
    std::vector<Alarm> m_alarms;
    AlarmAcknowledgement m_acknowledged;
    std::function<bool(const QString&)> m_unlock;
    std::function<QString()> m_trailFile;
    QTimer* m_refresh;
    bool m_changed = false;
    std::shared_ptr<ReadJob> m_job; // the reading under way, if any
    std::unique_ptr<QThread> m_reader;
    QTimer* m_readTimer;
    QString m_sourceBefore; // the source line while nothing was being read
    ShiftSettings m_shiftSettings;
    bool m_keepShifts = false; // written to Settings.ini: defined by a user, or found there
    std::function<const ShiftCount*()> m_shiftSource;
    QTimer* m_shiftTimer;
    std::optional<qint64> m_askedStop; // the stop the banner asks about, by its beginning
};

} // namespace ambrel
