// Any line the device (or line noise) can produce goes through the framing
// test, the splitter, the decoder, the screen text and the key-button rules.
#include "frame/DeviceKeys.h"
#include "frame/StatusFrame.h"
#include "screen/ScreenText.h"

#include <cstdint>
#include <cstdlib>

using namespace ambrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static DeviceStatus status;
    static QString lastKey;
    static qint32 notice = 0;

    const QString line = QString::fromLatin1(reinterpret_cast<const char*>(data), qsizetype(size));
    const QStringList fields = splitFrameFields(line);
    for (const QString& f : fields)
        for (QChar c : f)
            if (c == u',' && !line.contains(u'"'))
                std::abort(); // a comma survives only inside quotes
    if (!isFrameValid(line))
        return 0;
    const DeviceStatus before = status;
    const QString keyBefore = lastKey;
    if (!decodeFrame(line, status, lastKey)) {
        if (!(status == before) || lastKey != keyBefore)
            std::abort(); // a short frame must change nothing
        return 0;
    }
    const ScreenView view = buildScreen(status, lastKey, notice, size % 2 == 0);
    notice = view.pendingNotice;
    if (view.caption.count(u"\r\n") !=
        (size % 2 == 0 ? 3 : 1) + view.line1.count(u"\r\n") + view.line2.count(u"\r\n"))
        std::abort();
    (void)keyButtonsFor(status, notice);
    return 0;
}
