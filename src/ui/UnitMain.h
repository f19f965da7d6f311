#pragma once

#include "link/LinkHost.h"
#include "link/ThreadSerial.h"
#include "log/LogRows.h"
#include "publish/MqttPublisher.h"

#include <QMainWindow>
#include <QPalette>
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

class TFormMain : public QMainWindow, public LinkHost {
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
    void BitBtnToggleSettingsClick();
    void BitBtnStartStopClick();
    void BitBtnMenuClick();
    void BitBtnSetMouseDown();
    void BitBtnSetMouseUp();
    void TimerButtonDurationTimer();
    void BitBtnHoldClick();
    bool FormCloseQuery();
    void FormClose();
    // Saves, closes the port, stores the settings and ends the program, for a
    // termination signal.
    void shutDown();

    void RequestKey(char key) { LinkThread->RequestKey(key); }

    // LinkHost
    void showLinkStatus(const QString& text) override;
    void showFrameCode(const QString& text) override;
    bool showDetails() const override;
    void applyScreen(const ScreenView& view) override;
    void applyKeyButtons(const KeyButtons& buttons) override;
    bool loggingEnabled() const override;
    int autosaveThreshold() const override;
    QString outputPath() const override;
    void logRowAdded() override;
    void logSaveResult(const QString& error, int rowsWaiting) override;
    bool graphEnabled() const override;
    void addGraphPoint(double y) override;
    void frameDecoded(const DeviceStatus& status, qint64 timeMs) override;
    void fillCompleted(const FillRecord& record) override;
    void fillStopped(const FillRecord& record) override;
    bool reconnectEnabled() const override;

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
    QPushButton* BitBtnPublish;
    QLabel* StatusPanel0;
    QLabel* StatusPanel1;
    QLabel* StatusPanelBroker; // shown while publishing
    QTimer* TimerButtonDuration;

    LogModel LogRows; // the rows of ListViewLog
    LogTableModel LogView{LogRows};
    std::unique_ptr<TThreadSerial> LinkThread;
    qint32 SetPressTicks = 0;

    // Publishing: the settings in use, and the publisher while it runs.
    const PublishSettings& publishSettings() const { return m_publish; }
    void setPublishSettings(const PublishSettings& settings);
    MqttPublisher* publisher() const { return m_publisher.get(); }

    // The panel colour the screen text last set (true: red).
    bool panelIsRed() const { return m_panelRed; }

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The regions of the window, in UnitMainLayout.cpp.
    void buildUi();
    QWidget* buildScreenPanel();
    QWidget* buildSettingsStrip();
    void buildLogGroup(QWidget* parent);
    QWidget* buildBottomBar(QWidget* parent);
    void buildStatusBar();
    void wireHandlers();
    void setPanelRed(bool red);
    void showNewestLogRows();
    void refreshPortCompletions();
    void showSaveWarning();
    void closeOtherWindows();
    bool keepWaitingRows();
    void applyPublishing();
    void showBrokerState();

    TFormGraph* m_graph = nullptr;
    TFormAbout* m_about = nullptr;
    TFormFills* m_fills = nullptr;
    QPalette m_panelPalette;
    bool m_panelRed = false;
    QString m_saveError;    // reason of the last save, while it failed
    bool m_setHeld = false; // a press that began on an enabled Set
    QStandardItemModel* m_portNames = nullptr;
    QTimer* m_scrollTimer = nullptr;
    PublishSettings m_publish;
    bool m_publishSetUp = false; // [Publish] is written only once it has been set up
    std::unique_ptr<MqttPublisher> m_publisher;
    QTimer* m_brokerTimer = nullptr;
};

} // namespace ambrel
