#pragma once

#include "publish/PublishSettings.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace ambrel {

// "Publish": where the status, frames and fill records go. Holds the
// controls only; the checks are the settings' own.
class TFormPublish : public QDialog {
    Q_OBJECT
public:
    explicit TFormPublish(const PublishSettings& settings, QWidget* parent = nullptr);

    PublishSettings settings() const;

    QCheckBox* CheckBoxEnabled;
    QLineEdit* EditHost;
    QSpinBox* SpinEditPort;
    QCheckBox* CheckBoxTls;
    QLineEdit* EditCaFile;
    QLineEdit* EditCertFile; // the client's own, for mutual TLS
    QLineEdit* EditKeyFile;
    QLineEdit* EditUser;
    QLineEdit* EditPasswordFile;
    QPushButton* ButtonBrowseCaFile;
    QPushButton* ButtonBrowsePasswordFile;
    QLineEdit* EditPrefix;
    QLineEdit* EditMachine;
    QSpinBox* SpinEditFramesPerSecond;
    QSpinBox* SpinEditQueueLimit;
    QSpinBox* SpinEditFillsPerSecond;
    QComboBox* ComboBoxFormat; // "JSON topics" or "Sparkplug B"
    QLineEdit* EditSparkplugGroup;
    QLineEdit* EditSparkplugDevice;
    QLineEdit* EditSparkplugHost;
    QLabel* LabelTopics;
    QLabel* LabelProblem;
    QDialogButtonBox* Buttons;

private:
    PublishSettings m_given; // what the dialog has no control for is kept as given
    void createControls(const PublishSettings& s);
    QLayout* buildForm(const PublishSettings& s);
    void refresh();
};

} // namespace ambrel
