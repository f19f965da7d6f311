#pragma once

#include <QWidget>
#include <functional>

class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QStatusBar;

namespace ambrel {

class ChartWidget;

class TFormGraph : public QWidget {
    Q_OBJECT
public:
    // outputFolder gives the main window's output folder at the moment of a snapshot.
    explicit TFormGraph(std::function<QString()> outputFolder, QWidget* parent = nullptr);

    void LoadSettings(const QString& fileName);
    void SaveSettings(const QString& fileName);

    void AddGraphPoint(double y);
    // The same with the time of its frame, for a time axis and the readout.
    void AddGraphPoint(double y, qint64 timeMs);
    // The link was connected: "seconds" on the time axis count from here.
    void linkConnected(qint64 timeMs);
    // Pause (the view holds still, points keep coming) or Live; the space bar too.
    void ButtonPauseClick();
    void ButtonSaveBMPClick();
    void ButtonClearGraphClick();
    void BitBtnToggleSettingsClick();
    void FormClose();

    // Shows the window, or brings it to the front when it is already shown.
    void showAndRaise();

    QFrame* PanelMenu;
    QPushButton* ButtonSaveBMP;
    QPushButton* ButtonClearGraph;
    QPushButton* BitBtnToggleSettings;
    QFrame* PanelSettings;
    QGroupBox* GroupBoxSettings;
    QLabel* LabelNumberOfMaxXValues;
    QSpinBox* SpinEditMaxXValues;
    QPushButton* ButtonPause;
    QCheckBox* CheckBoxMouse;
    QComboBox* ComboBoxXAxis;
    ChartWidget* Chart;
    QStatusBar* StatusBar;
    QLabel* StatusPanel;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void buildMenuPanel();
    void buildViewControls();
    void wireHandlers();
    void placeSettingsControls();
    void showViewState();

    std::function<QString()> m_outputFolder;
    // The view's choices are kept once the user has changed one, or found them kept.
    bool m_keepViewChoices = false;
};

} // namespace ambrel
