#include "ui/main/UnitMain.h"

#include "publish/PublishSettings.h"
#include "settings/IniFile.h"
#include "ui/common/Geometry.h"

#include <QCheckBox>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

// The window's part of Settings.ini: its sections [Form] and [Settings], and
// those of the additions, written only once set up.

namespace ambrel {

void TFormMain::LoadSettings(const QString& fileName)
{
    const IniFile ini(fileName);
    ini.checkRead();
    const QString form = QStringLiteral("Form");
    const QString settings = QStringLiteral("Settings");
    const QSize room = screenRoom();
    // The added sections first, a bad value costing its key only (said
    // after the window is up); the window's own keys stop at a bad one.
    m_settingsProblems.clear();
    CheckBoxReconnect->setChecked(
        readBoolOr(ini, QStringLiteral("Link"), "Reconnect", false, &m_settingsProblems));
    m_keysRead = {QStringLiteral("Link/Reconnect")};
    m_publish = readPublishSettings(ini, &m_settingsProblems);
    m_publishSetUp = hasPublishSettings(ini);
    m_audit = readAuditSettings(ini, &m_settingsProblems);
    m_auditSetUp = hasAuditSettings(ini);
    // Each key is noted once read: a bad value stops the loading there, and
    // the keys after it are not written back over at close.
    auto number = [&](const QString& section, const char* key, const char* byDefault) {
        const qint32 v = ini.readInt(section, key, byDefault);
        m_keysRead.insert(section + u'/' + QLatin1String(key));
        return v;
    };
    auto text = [&](const QString& section, const char* key, const char* byDefault) {
        QString v = ini.readText(section, key, byDefault);
        m_keysRead.insert(section + u'/' + QLatin1String(key));
        return v;
    };
    auto flag = [&](const QString& section, const char* key, const char* byDefault) {
        const bool v = ini.readBool(section, key, byDefault);
        m_keysRead.insert(section + u'/' + QLatin1String(key));
        return v;
    };

    resize(storedExtent(number(form, "Width", "800"), room.width(), 770), height());
    resize(width(), storedExtent(number(form, "Height", "600"), room.height(), 430));
    move(x(), number(form, "Top", "0"));
    move(number(form, "Left", "0"), y());
    move(storedPosition(pos(), size()));
    BitBtnToggleSettings->setText(text(form, "SettingsCaption", ">>"));
    PanelTopRight->setFixedWidth(std::clamp(number(form, "SettingsWidth", "34"), 0, 750));
    EditPort->setText(text(settings, "InterfacePort", ""));
    SpinEditFontSize->setValue(number(settings, "FontSize", "0"));
    CheckBoxShowDetails->setChecked(flag(settings, "ShowDetails", "true"));
    CheckBoxEnableLogging->setChecked(flag(settings, "EnableLogging", "true"));
    CheckBoxEnableGraph->setChecked(flag(settings, "EnableGraph", "true"));
    EditOutputPath->setText(text(settings, "OutputPath", ""));
    SpinEditSaveEveryXEntries->setValue(number(settings, "SaveEveryXMs", "0"));
}

QList<TFormMain::Setting> TFormMain::settingsNow() const
{
    const QString f = QStringLiteral("Form"), s = QStringLiteral("Settings");
    return {{f, QStringLiteral("Width"), QString::number(width())},
            {f, QStringLiteral("Height"), QString::number(height())},
            {f, QStringLiteral("Top"), QString::number(y())},
            {f, QStringLiteral("Left"), QString::number(x())},
            {f, QStringLiteral("SettingsCaption"), quotedSetting(BitBtnToggleSettings->text())},
            {f, QStringLiteral("SettingsWidth"), QString::number(PanelTopRight->maximumWidth())},
            {s, QStringLiteral("InterfacePort"), EditPort->text()},
            {s, QStringLiteral("FontSize"), QString::number(SpinEditFontSize->value())},
            {s, QStringLiteral("ShowDetails"), boolSetting(CheckBoxShowDetails->isChecked())},
            {s, QStringLiteral("EnableLogging"), boolSetting(CheckBoxEnableLogging->isChecked())},
            {s, QStringLiteral("EnableGraph"), boolSetting(CheckBoxEnableGraph->isChecked())},
            {s, QStringLiteral("OutputPath"), quotedSetting(EditOutputPath->text())},
            {s, QStringLiteral("SaveEveryXMs"), QString::number(SpinEditSaveEveryXEntries->value())}};
}

void TFormMain::SaveSettings(const QString& fileName)
{
    IniFile ini(fileName);
    // A key the loading never reached keeps what the file holds for it,
    // unless the user has changed its control since.
    for (const Setting& v : settingsNow()) {
        const QString id = v.section + u'/' + v.key;
        const auto before =
            std::find_if(m_settingsAtStart.begin(), m_settingsAtStart.end(),
                         [&](const Setting& b) { return b.section == v.section && b.key == v.key; });
        if (m_keysRead.contains(id) || before == m_settingsAtStart.end() || before->value != v.value)
            ini.writeString(v.section, v.key, v.value);
    }
    // Written once it has been ticked: a user who never does finds the file
    // as before; nor is it written over when the loading never reached it.
    const QString link = QStringLiteral("Link");
    const bool known = m_keysRead.contains(QStringLiteral("Link/Reconnect"));
    if (CheckBoxReconnect->isChecked() ||
        (known && ini.readString(link, QStringLiteral("Reconnect"), QString()) != QString()))
        ini.writeString(link, QStringLiteral("Reconnect"), boolSetting(CheckBoxReconnect->isChecked()));
    if (m_publishSetUp)
        writePublishSettings(ini, m_publish);
    if (m_auditSetUp)
        writeAuditSettings(ini, m_audit);
    ini.save();
}

} // namespace ambrel
