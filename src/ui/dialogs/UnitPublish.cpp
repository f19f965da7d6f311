/*
 * Builds the dialog that edits publish settings and hands the edited set back. The constructor
 * calls buildForm(), which keeps the given settings in m_given, has createControls() make the
 * inputs and puts them into rows. From then on the controls hold the state: settings() reads them
 * back over a copy of m_given, and refresh() runs on edits to show the resulting topics, the first
 * problem text and which inputs apply. The controls, labels and buttons must all exist before the
 * first refresh(), since it uses them without a check.
 */
#include "ui/dialogs/UnitPublish.h"

#include "ui/common/Messages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace ambrel {

TFormPublish::TFormPublish(const PublishSettings& s, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Publish"));
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(
        QStringLiteral("Status, frames and fill records go to an MQTT broker, for the plant's dashboards "
                       "and historians. Fill records wait in a file in the output folder while the "
                       "broker is away."),
        this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    CheckBoxEnabled = new QCheckBox(QStringLiteral("Publish to the broker"), this);
    CheckBoxEnabled->setChecked(s.enabled);
    layout->addWidget(CheckBoxEnabled);

    // Makes the inputs that the connections below refer to, so it has to run before them. The
    // enclosing layout takes ownership of the returned one.
    layout->addLayout(buildForm(s));

    LabelTopics = new QLabel(this);
    // A QLabel otherwise guesses its format, and typed characters such as "<b>" could then be
    // taken for markup.
    LabelTopics->setTextFormat(Qt::PlainText);
    LabelTopics->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(LabelTopics);
    LabelProblem = new QLabel(this);
    LabelProblem->setTextFormat(Qt::PlainText);
    LabelProblem->setWordWrap(true);
    LabelProblem->setStyleSheet(QStringLiteral("color: #b00000"));
    layout->addWidget(LabelProblem);
    Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(Buttons);
    // OK and Cancel just end the dialog; nothing is stored here. The result is whatever settings()
    // returns when it is asked.
    connect(Buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Connected after the inputs have been filled, so their starting values cause no early
    // refresh() while the labels are still missing. A path set by a Browse button arrives here
    // too, because setText() emits textChanged. The rate and queue spin boxes are left out, but
    // settings() still reads them when called.
    for (QLineEdit* e : {EditHost, EditCaFile, EditCertFile, EditKeyFile, EditUser, EditPasswordFile,
                         EditPrefix, EditMachine, EditSparkplugGroup, EditSparkplugDevice, EditSparkplugHost})
        connect(e, &QLineEdit::textChanged, this, &TFormPublish::refresh);
    connect(CheckBoxEnabled, &QCheckBox::toggled, this, &TFormPublish::refresh);
    connect(CheckBoxTls, &QCheckBox::toggled, this, &TFormPublish::refresh);
    connect(SpinEditPort, &QSpinBox::valueChanged, this, &TFormPublish::refresh);
    connect(ComboBoxFormat, &QComboBox::currentIndexChanged, this, &TFormPublish::refresh);
    // No signal has been seen yet, so the opening state of the labels, the OK button and the
    // enabled inputs is set by hand.
    refresh();
}

// Makes the inputs with their starting values but places none of them; that is left to
// buildForm(). Each has the dialog as its parent, which deletes it.
void TFormPublish::createControls(const PublishSettings& s)
{
    auto edit = [&](const QString& text, const QString& tip = {}) {
        auto* e = new QLineEdit(text, this);
        e->setToolTip(tip);
        return e;
    };
    // The ranges Settings.ini and the recorder's options are checked by.
    auto takeRange = [](QSpinBox* spin, const char* key) {
        // The key has to name one of the rows in publishSettingRows(); the row's low and high
        // become the bounds, so the dialog needs no second copy of them.
        const SettingRow<PublishSettings>& row = settingRow(publishSettingRows(), key);
        spin->setRange(row.low, row.high);
    };
    EditHost = edit(s.host, QStringLiteral("Host name or address of the broker"));
    SpinEditPort = new QSpinBox(this);
    // The range comes before the value, here and for the spin boxes below. A QSpinBox starts with
    // 0 to 99 and clamps what it is given, so a port of 1883 set first would end up as 99.
    SpinEditPort->setRange(1, 65535);
    SpinEditPort->setValue(s.port);
    CheckBoxTls = new QCheckBox(QStringLiteral("TLS (the broker's certificate is checked)"), this);
    CheckBoxTls->setChecked(s.tls);
    EditCaFile = edit(s.caFile, QStringLiteral("Certificate authorities for TLS; empty: the system's"));
    EditCertFile = edit(s.certFile, QStringLiteral("This client's certificate, for a broker that asks for "
                                                   "one; empty: none"));
    EditKeyFile =
        edit(s.keyFile, QStringLiteral("The certificate's private key, readable by you only (chmod 600)"));
    EditUser = edit(s.user, QStringLiteral("User name at the broker; empty: none"));
    EditPasswordFile =
        edit(s.passwordFile,
             QStringLiteral("A file whose first line is the password, readable by you only (chmod 600)"));
    EditPrefix = edit(s.prefix, QStringLiteral("Topic levels before the machine ID, such as plant/hall1"));
    EditMachine =
        edit(s.machine, QStringLiteral("This machine's ID: letters, digits, \".\", \"_\" and \"-\""));
    SpinEditFramesPerSecond = new QSpinBox(this);
    takeRange(SpinEditFramesPerSecond, "FramesPerSecond");
    // Shown in place of the number when the box stands at its minimum, the row's low. value()
    // still returns that number, so settings() needs no special case.
    SpinEditFramesPerSecond->setSpecialValueText(QStringLiteral("every frame"));
    SpinEditFramesPerSecond->setValue(s.framesPerSecond);
    SpinEditQueueLimit = new QSpinBox(this);
    takeRange(SpinEditQueueLimit, "QueueLimit");
    SpinEditQueueLimit->setValue(s.queueLimit);
    SpinEditFillsPerSecond = new QSpinBox(this);
    takeRange(SpinEditFillsPerSecond, "FillsPerSecond");
    SpinEditFillsPerSecond->setValue(s.fillsPerSecond);
    SpinEditFillsPerSecond->setToolTip(
        QStringLiteral("The pace at which fill records waiting after an outage are sent"));
    ComboBoxFormat = new QComboBox(this);
    ComboBoxFormat->addItems({QStringLiteral("JSON topics"), QStringLiteral("Sparkplug B")});
    // The order of the two items is a rule: index 0 is JSON and 1 is Sparkplug B, and settings()
    // tests for 1. An item put in front would have to change both places.
    ComboBoxFormat->setCurrentIndex(s.sparkplug ? 1 : 0);
    ComboBoxFormat->setToolTip(
        QStringLiteral("Sparkplug B: for a SCADA or historian whose MQTT engine speaks it; it finds the "
                       "machine by its births, with no set-up"));
    EditSparkplugGroup =
        edit(s.sparkplugGroup, QStringLiteral("The Sparkplug B group, such as the plant or hall; the machine "
                                              "ID is the edge node's"));
    EditSparkplugDevice =
        edit(s.sparkplugDevice, QStringLiteral("The filling machine's Sparkplug B device ID"));
    EditSparkplugHost =
        edit(s.sparkplugHost, QStringLiteral("The SCADA's primary host ID: the node is born once its STATE "
                                             "says online; empty: none is waited for"));
}

QLayout* TFormPublish::buildForm(const PublishSettings& s)
{
    // Kept before anything else, as settings() starts from this copy.
    m_given = s;
    // The rows below pass the pointers on by value, so the inputs must have been made by now.
    createControls(s);
    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Broker host"), EditHost);
    form->addRow(QStringLiteral("Port"), SpinEditPort);
    form->addRow(QString(), CheckBoxTls);
    // A file named by hand or picked: the edit stays the truth.
    auto withBrowse = [this](QLineEdit* edit, QPushButton*& button, const QString& title) {
        // The button is passed as a reference to the member pointer, so this assignment sets
        // ButtonBrowseCaFile or ButtonBrowsePasswordFile. refresh() needs the first of them to
        // switch it with TLS.
        button = new QPushButton(QStringLiteral("Browse..."), this);
        // The edit's pointer and the title are captured by value, because the click comes long
        // after this helper has returned.
        connect(button, &QPushButton::clicked, this, [this, edit, title] {
            // value(0) gives an empty string for an empty list, so when nothing is chosen the path
            // already in the edit stays.
            const QString chosen = chooseFiles(this, title, QString(), true).value(0);
            if (!chosen.isEmpty())
                edit->setText(chosen);
        });
        auto* row = new QHBoxLayout;
        row->addWidget(edit, 1);
        row->addWidget(button);
        return row;
    };
    form->addRow(QStringLiteral("CA file"),
                 withBrowse(EditCaFile, ButtonBrowseCaFile, QStringLiteral("Certificate authorities")));
    // Two to a row, so that the dialog still fits a screen of 600 lines.
    auto pair = [this](QWidget* first, const QString& label, QWidget* second) {
        auto* row = new QHBoxLayout;
        // Equal stretch factors share the width between the two inputs; the label between them
        // takes what its text needs.
        row->addWidget(first, 1);
        row->addWidget(new QLabel(label, this));
        row->addWidget(second, 1);
        return row;
    };
    form->addRow(QStringLiteral("Client certificate"),
                 pair(EditCertFile, QStringLiteral("key file"), EditKeyFile));
    form->addRow(QStringLiteral("User"), EditUser);
    form->addRow(QStringLiteral("Password file"),
                 withBrowse(EditPasswordFile, ButtonBrowsePasswordFile, QStringLiteral("Password file")));
    form->addRow(QStringLiteral("Topic prefix"), EditPrefix);
    form->addRow(QStringLiteral("Machine ID"), EditMachine);
    form->addRow(QStringLiteral("Format"),
                 pair(ComboBoxFormat, QStringLiteral("group ID"), EditSparkplugGroup));
    form->addRow(QStringLiteral("Sparkplug device ID"),
                 pair(EditSparkplugDevice, QStringLiteral("primary host ID"), EditSparkplugHost));
    form->addRow(QStringLiteral("Frames per second"), SpinEditFramesPerSecond);
    form->addRow(QStringLiteral("Fill records queued at most"), SpinEditQueueLimit);
    form->addRow(QStringLiteral("Fill records per second"), SpinEditFillsPerSecond);
    return form;
}

// Gives the settings as the controls stand now, finished or not; it checks nothing itself.
// Disabled inputs are read as well, so a prefix typed for JSON topics survives a switch to
// Sparkplug B and back.
PublishSettings TFormPublish::settings() const
{
    PublishSettings s = m_given;
    s.enabled = CheckBoxEnabled->isChecked();
    // Trimmed like the other texts: a blank brought along by pasting would otherwise become part
    // of the host name, and a field of blanks would not count as empty.
    s.host = EditHost->text().trimmed();
    s.port = SpinEditPort->value();
    s.tls = CheckBoxTls->isChecked();
    s.caFile = EditCaFile->text().trimmed();
    s.certFile = EditCertFile->text().trimmed();
    s.keyFile = EditKeyFile->text().trimmed();
    s.user = EditUser->text().trimmed();
    s.passwordFile = EditPasswordFile->text().trimmed();
    s.prefix = EditPrefix->text().trimmed();
    s.machine = EditMachine->text().trimmed();
    s.framesPerSecond = SpinEditFramesPerSecond->value();
    s.queueLimit = SpinEditQueueLimit->value();
    s.fillsPerSecond = SpinEditFillsPerSecond->value();
    s.sparkplug = ComboBoxFormat->currentIndex() == 1;
    s.sparkplugGroup = EditSparkplugGroup->text().trimmed();
    s.sparkplugDevice = EditSparkplugDevice->text().trimmed();
    s.sparkplugHost = EditSparkplugHost->text().trimmed();
    return s;
}

// Works out everything again from the controls, so it does not matter which of them changed. It
// writes to labels and enabled states but to no input's value, and so does not set itself off
// again.
void TFormPublish::refresh()
{
    const PublishSettings s = settings();
    const QString problem = s.problem();
    const bool sparkplug = s.sparkplug;
    LabelTopics->setText(topicsText(s));
    EditSparkplugGroup->setEnabled(sparkplug);
    EditSparkplugDevice->setEnabled(sparkplug);
    EditSparkplugHost->setEnabled(sparkplug);
    EditPrefix->setEnabled(!sparkplug); // Sparkplug B topics start at spBv1.0/
    // Switched off, the settings are kept as they are, even unfinished.
    LabelProblem->setText(s.enabled ? problem : QString());
    // With publishing off, OK is available whatever the fields hold. With it on, one problem text
    // is enough to block OK until the field is put right.
    Buttons->button(QDialogButtonBox::Ok)->setEnabled(!s.enabled || problem.isEmpty());
    // The three files matter for TLS alone. Without it they are greyed out, but their paths stay
    // in the edits and in the result.
    EditCaFile->setEnabled(s.tls);
    EditCertFile->setEnabled(s.tls);
    EditKeyFile->setEnabled(s.tls);
    ButtonBrowseCaFile->setEnabled(s.tls);
}

} // namespace ambrel
