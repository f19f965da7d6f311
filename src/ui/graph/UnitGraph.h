#pragma once

#include "lot/Lot.h"

#include <QWidget>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QAction;
class QCheckBox;
class QToolButton;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QStatusBar;
class QHBoxLayout;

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
    // The same with the frame's tare and weight limit, for the channels and
    // the weight limit's line.
    void AddGraphPoint(double y, qint64 timeMs, qint64 tare, qint64 weightLimit);
    // The product whose Qn, T1 and T2 can be drawn as lines; none: no such lines.
    void setProduct(const std::optional<Product>& product);
    // The link was connected: "seconds" on the time axis count from here.
    void linkConnected(qint64 timeMs);
    // Pause (the view holds still, points keep coming) or Live; the space bar too.
    void ButtonPauseClick();
    void ButtonSaveBMPClick();
    void ButtonClearGraphClick();
    void BitBtnToggleSettingsClick();
    void FormClose();
    // The chart into the output folder as PNG or SVG, its points in view as
    // CSV, or the picture onto the clipboard; the status bar says which.
    void savePicture(const char* format);
    void savePointsCsv();
    void copyPicture();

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
    QToolButton* ButtonLines;
    QAction* ActionLimitLine;
    QAction* ActionProductLines;
    QAction* ActionTareChannel;
    QAction* ActionLimitChannel;
    QAction* ActionAxisTitles;
    QToolButton* ButtonExport;
    ChartWidget* Chart;
    QFrame* ViewBar; // the view's controls, above the status bar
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
    void buildMenus();
    // The line choices and their keys in Settings.ini.
    std::vector<std::pair<QAction*, const char*>> lineKeys() const;
    void applyLines();
    QString saveInOutputFolder(const QString& extension, const std::function<void(const QString&)>& write);

    std::optional<Product> m_product;
    qint64 m_weightLimit = -1; // of the newest frame; -1 before one

    std::function<QString()> m_outputFolder;
    // The view's choices are kept once the user has changed one, or found them kept.
    bool m_keepViewChoices = false;
    QHBoxLayout* m_viewLayout = nullptr;
};

} // namespace ambrel
