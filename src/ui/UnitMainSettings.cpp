/*
 * Carries the main window's state between its widgets and an ini file, in two methods that mirror
 * each other key by key. Loading pushes values through the widgets, with size and panel width held
 * to limits on the way; saving reads the same widgets back, so they are the working copy of most
 * settings. The publish settings have no widget here: they travel in m_publish, and m_publishSetUp
 * remembers from loading whether they are to be written again. A key added to one method needs its
 * twin in the other, with the same section and spelling.
 */
#include "UnitMain.h"

#include "Geometry.h"
#include "publish/PublishSettings.h"
#include "settings/IniFile.h"

#include <QCheckBox>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

// The window's part of Settings.ini: its sections [Form] and [Settings], and
// those of the additions, written only once set up.

namespace ambrel {

// The defaults are given as text, as they would stand in the file, and apply to keys that it
// lacks.
void TFormMain::LoadSettings(const QString& fileName)
{
    const IniFile ini(fileName);
    ini.checkRead();
    const QString form = QStringLiteral("Form");
    const QString settings = QStringLiteral("Settings");
    const QSize room = screenRoom();

    // The minimum is applied last and so wins over the screen. With 1358 pixels of room, a stored
    // 40000 becomes 1358 and a stored 300 becomes 770; with room for only 700 the result is still
    // 770.
    resize(storedExtent(ini.readInt(form, "Width", "800"), room.width(), 770), height());
    resize(width(), storedExtent(ini.readInt(form, "Height", "600"), room.height(), 430));
    move(x(), ini.readInt(form, "Top", "0"));
    move(ini.readInt(form, "Left", "0"), y());
    BitBtnToggleSettings->setText(ini.readText(form, "SettingsCaption", ">>"));
    // setFixedWidth sets the minimum and maximum width alike; saving relies on this when it reads
    // maximumWidth() back.
    PanelTopRight->setFixedWidth(std::clamp(ini.readInt(form, "SettingsWidth", "34"), 0, 750));
    EditPort->setText(ini.readText(settings, "InterfacePort", ""));
    // From here on, setValue and setChecked emit their change signals when a value differs, so
    // slots already connected run in the middle of loading. The spin box also pulls a number
    // outside its own range to the nearest end.
    SpinEditFontSize->setValue(ini.readInt(settings, "FontSize", "0"));
    CheckBoxShowDetails->setChecked(ini.readBool(settings, "ShowDetails", "true"));
    CheckBoxEnableLogging->setChecked(ini.readBool(settings, "EnableLogging", "true"));
    CheckBoxEnableGraph->setChecked(ini.readBool(settings, "EnableGraph", "true"));
    EditOutputPath->setText(ini.readText(settings, "OutputPath", ""));
    SpinEditSaveEveryXEntries->setValue(ini.readInt(settings, "SaveEveryXMs", "0"));
    CheckBoxReconnect->setChecked(ini.readBool(QStringLiteral("Link"), "Reconnect", "0"));
    m_publish = readPublishSettings(ini);
    m_publishSetUp = hasPublishSettings(ini);
}

void TFormMain::SaveSettings(const QString& fileName)
{
    IniFile ini(fileName);
    // Section and key are plain ASCII literals, while the value stays a QString, so a path with
    // other letters is passed on whole.
    auto put = [&](const char* section, const char* key, const QString& value) {
        ini.writeString(QString::fromLatin1(section), QString::fromLatin1(key), value);
    };
    // width() and height() leave the window frame out, y() and x() include it, just as resize()
    // and move() do when loading, so the numbers come back unchanged.
    put("Form", "Width", QString::number(width()));
    put("Form", "Height", QString::number(height()));
    put("Form", "Top", QString::number(y()));
    put("Form", "Left", QString::number(x()));
    put("Form", "SettingsCaption", quotedSetting(BitBtnToggleSettings->text()));
    put("Form", "SettingsWidth", QString::number(PanelTopRight->maximumWidth()));
    put("Settings", "InterfacePort", EditPort->text());
    put("Settings", "FontSize", QString::number(SpinEditFontSize->value()));
    put("Settings", "ShowDetails", boolSetting(CheckBoxShowDetails->isChecked()));
    put("Settings", "EnableLogging", boolSetting(CheckBoxEnableLogging->isChecked()));
    put("Settings", "EnableGraph", boolSetting(CheckBoxEnableGraph->isChecked()));
    put("Settings", "OutputPath", quotedSetting(EditOutputPath->text()));
    put("Settings", "SaveEveryXMs", QString::number(SpinEditSaveEveryXEntries->value()));
    // Written once it has been ticked: a user who never does finds the file as before.
    const QString link = QStringLiteral("Link");
    // The second test matters once the box is unticked again: the key is then in the file as true,
    // and without writing false over it the next start would tick the box again.
    if (CheckBoxReconnect->isChecked() ||
        ini.readString(link, QStringLiteral("Reconnect"), QString()) != QString())
        put("Link", "Reconnect", boolSetting(CheckBoxReconnect->isChecked()));
    if (m_publishSetUp)
        writePublishSettings(ini, m_publish);
    // Stays last, after the final put, so that one save covers the lot.
    ini.save();
}

} // namespace ambrel
