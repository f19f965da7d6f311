// Settings files of any content: parsing never fails, and writing what was
// read gives a file that reads back to the same values and writes the same again.
#include "settings/IniFile.h"

#include <cstdint>
#include <cstdlib>

using namespace ambrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IniFile first;
    first.parse(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    const QByteArray once = first.serialize();
    IniFile second;
    second.parse(once);
    if (second.serialize() != once)
        std::abort();
    first.writeString(QStringLiteral("Form"), QStringLiteral("Width"), QStringLiteral("800"));
    IniFile third;
    third.parse(first.serialize());
    if (third.readString(QStringLiteral("form"), QStringLiteral("WIDTH"), QString()) != u"800")
        std::abort();
    try {
        (void)settingToInt(stripQuotes(
            third.readString(QStringLiteral("Form"), QStringLiteral("Height"), QStringLiteral("0"))));
        (void)settingToBool(stripQuotes(third.readString(
            QStringLiteral("Settings"), QStringLiteral("ShowDetails"), QStringLiteral("true"))));
    } catch (const SettingsError&) {
    }
    return 0;
}
