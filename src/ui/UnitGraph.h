#pragma once

#include <QWidget>
#include <functional>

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
    ChartWidget* Chart;
    QStatusBar* StatusBar;
    QLabel* StatusPanel;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeSettingsControls();

    std::function<QString()> m_outputFolder;
};

} // namespace ambrel
