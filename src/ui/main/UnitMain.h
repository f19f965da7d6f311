#pragma once

#include "link/LinkView.h"
#include "link/ThreadSerial.h"
#include "log/LineLog.h"
#include "log/LogRows.h"
#include "publish/PublishSettings.h"
#include "recording/Recording.h"
#include "run/Run.h"

#include <QMainWindow>
#include <QPalette>
#include <QSet>
#include <memory>

class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QSplitter;
class QStandardItemModel;
class QTableView;
class QTimer;
class QWidget;

namespace ambrel {

class TFormGraph;
class TFormAbout;
class TFormFills;
class TFormMonitor;

class TFormMain : public QMainWindow, public LinkView {
    Q_OBJECT
public:
    // The log view shows new rows, scrolled into view, within this time.
    static constexpr int LogScrollIntervalMs = 250;
    // The role of the port completions that holds the name put into the field.
    static constexpr int PortNameRole = Qt::UserRole + 1;
    // Fills and Publish, right of the Set key: x and width in the key row.
    static constexpr int AdditionsX = 611;
    static constexpr int AdditionsWidth = 116;

    explicit TFormMain(QWidget* parent = nullptr);
    ~TFormMain() override;

    // The other two windows, created after this one.
    void setWindows(TFormGraph* graph, TFormAbout* about, TFormFills* fills = nullptr);

    // The window's settings file, in the current working folder.
    static inline const QString SettingsFile = QStringLiteral("Settings.ini");
    void LoadSettings(const QString& fileName);
    void SaveSettings(const QString& fileName);

    // Handlers.
    void ButtonConnectDisconnectClick();
    void ButtonOutputPathClick();
    void CheckBoxEnableLoggingClick();
    void SpinEditFontSizeChange();
    void ButtonShowGraphClick();
    void BitBtnInfoClick();
    void BitBtnFillsClick();
    void BitBtnPublishClick();
    // The line monitor, made at its first opening.
    void BitBtnMonitorClick();
    void BitBtnAuditClick();
    TFormMonitor* monitor() const { return m_monitor.get(); }
    void BitBtnToggleSettingsClick();
    void BitBtnStartStopClick();
    void BitBtnMenuClick();
    void BitBtnSetMouseDown();
    void BitBtnSetMouseUp();
    void TimerButtonDurationTimer();
    void BitBtnHoldClick();
    void FormCreate();
    bool FormCloseQuery();
    void FormClose();
    // Saves, closes the port, stores the settings and ends the program, for a
    // termination signal.
    void shutDown();

    void RequestKey(char key);

    // LinkView
    void showLinkStatus(LinkStatus status) override;
    void showFrameCode(const QString& text) override;
    void lineRead(const QString& line) override;
    void applyScreen(const ScreenView& view) override;
    void applyKeyButtons(const KeyButtons& buttons) override;

    // The log's settings as the controls hold them.
    LogSettings logSettings() const;
    QString outputPath() const;

    // Controls.
    QFrame* PanelTop;
    QFrame* PanelTopLeft;
    QFrame* PanelTopRight;
    QLabel* LabelScreen;
    QPushButton* BitBtnStartStop;
    QPushButton* BitBtnMenu;
    QPushButton* BitBtnSet;
    QPushButton* BitBtnToggleSettings;
    QGroupBox* GroupBoxSettings;
    QGroupBox* GroupBoxInput;
    QLabel* LabelInterface;
    QLineEdit* EditPort;
    QLabel* LabelDisplayFontSize;
    QSpinBox* SpinEditFontSize;
    QCheckBox* CheckBoxShowDetails;
    QCheckBox* CheckBoxReconnect;
    QLabel* ImageSettings;
    QGroupBox* GroupBoxLogAndGraph;
    QCheckBox* CheckBoxEnableLogging;
    QLabel* LabelOutputPath;
    QLineEdit* EditOutputPath;
    QPushButton* ButtonOutputPath;
    QLabel* LabelAutoSaveEveryX;
    QSpinBox* SpinEditSaveEveryXEntries;
    QLabel* LabelEntries;
    QCheckBox* CheckBoxEnableGraph;
    QLabel* ImageLog;
    QSplitter* SplitterBottom;
    QGroupBox* GroupBoxLog;
    QLabel* LabelLogWarning;
    QTableView* ListViewLog;
    QFrame* PanelGO;
    QPushButton* ButtonConnectDisconnect;
    QPushButton* ButtonShowGraph;
    QPushButton* BitBtnHold;
    QPushButton* BitBtnInfo;
    QPushButton* BitBtnFills;
    // What engineers and QA use, behind one door below Fills: the line
    // monitor, publishing and the audit (its menu).
    QPushButton* BitBtnEngineering;
    QAction* ActionMonitor;
    QAction* ActionPublish;
    QAction* ActionAudit;
    QLabel* StatusPanel0;
    QLabel* StatusPanel1;
    QLabel* StatusPanelBroker; // shown while publishing, or while lot files wait
    QTimer* TimerButtonDuration;

    LogModel LogRows; // the rows of ListViewLog
    LineLog Lines;    // every line read, for the line monitor
    LogTableModel LogView{LogRows};
    // Where the link's frames go: log rows, fill records, lots; and the
    // outputs they are handed to: the CSV log, lot files, the broker.
    Recording Records{LogRows};
    Run Outputs{Records};
    std::unique_ptr<TThreadSerial> LinkThread;
    qint32 SetPressTicks = 0;

    const AuditSettings& auditSettings() const { return m_audit; }
    // Publishing: the settings in use.
    const PublishSettings& publishSettings() const { return m_publish; }
    void setPublishSettings(const PublishSettings& settings);

    // The panel colour the screen text last set (true: red).
    bool panelIsRed() const { return m_panelRed; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void addShortcuts();
    // The regions of the window, in UnitMainLayout.cpp.
    void buildUi();
    QWidget* buildScreenPanel();
    QWidget* buildSettingsStrip();
    void buildInputGroup();
    void buildLogAndGraphGroup();
    void buildLogGroup(QWidget* parent);
    QWidget* buildBottomBar(QWidget* parent);
    void buildStatusBar();
    void wireHandlers();
    void wireLink();
    void logRowAdded();
    void logSaved(const SaveResult& result);
    void addGraphPoint(const DeviceStatus& status, qint64 timeMs);
    void setPanelRed(bool red);
    void showNewestLogRows();
    void refreshPortCompletions();
    void showSaveWarning();
    void closeOtherWindows();
    bool keepWaitingRows();
    void applyPublishing();
    // The audit: started (again) in the log's folder as it is now.
    void applyAudit();
    // The audit settings as the run takes them: this program, the operator once named.
    AuditSettings auditToApply() const;

    // With a QA password set: asks for it before `what` changes; false when
    // it was not given right (nothing may change then).
    bool qaUnlock(const QString& what);
    void showBrokerState();
    // The outputs' panel takes only the room the frame's code leaves it:
    // the specified text stays whole, the panel's is cut short (whole in its tip).
    void fitStatusPanels();
    QString m_outputsLine;             // what the outputs' panel would say in full
    qsizetype m_codeLengthFitted = -1; // the code's length it was last fitted to

    TFormGraph* m_graph = nullptr;
    TFormAbout* m_about = nullptr;
    TFormFills* m_fills = nullptr;
    QPalette m_panelPalette;
    bool m_panelRed = false;
    QString m_saveError;    // reason of the last save, while it failed
    bool m_setHeld = false; // a press that began on an enabled Set
    QStandardItemModel* m_portNames = nullptr;
    QTimer* m_scrollTimer = nullptr;
    // A value of Settings.ini as the window would write it.
    struct Setting {
        QString section, key, value;
    };
    QList<Setting> settingsNow() const;
    QSet<QString> m_keysRead;         // "Section/Key" the loading read
    QStringList m_settingsProblems;   // bad values of the added sections, each named
    QList<Setting> m_settingsAtStart; // as the creation left them
    PublishSettings m_publish;
    bool m_publishSetUp = false; // [Publish] is written only once it has been set up
    // The audit trail and QA lock; [Audit] is written only once set up.
    AuditSettings m_audit;
    bool m_auditSetUp = false;
    bool m_operatorGiven = false; // asked at a Connect in this run
    std::unique_ptr<TFormMonitor> m_monitor;
    QTimer* m_brokerTimer = nullptr;
};

} // namespace ambrel
