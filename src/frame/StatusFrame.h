#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

namespace ambrel {

// The device's state as the last decoded status frame reported it, with the
// previous start state, menu item and step code kept for key derivation.
struct DeviceStatus {
    qint64 ContainerNumber = 0;
    qint32 Weight = 0;
    qint32 Tare = 0;
    qint32 WeightLimit = 0;
    qint32 FillStatus = 0;
    bool ManualFill = false;
    bool Weighing = false;
    bool AutoFill = false;
    bool AutoFillAborted = false;
    qint32 SelfCheck = 0;
    qint32 StartState = 0;
    qint32 PrevStartState = 0;
    qint32 MenuItem = 0;
    qint32 PrevMenuItem = 0;
    qint32 StepCode = 0;
    qint32 PrevStepCode = 0;
    qint64 Duration = 0;
    qint32 SavedLimitSlot = 0;
    qint32 SavedLimit = 0;
    qint32 RawData1 = 0;
    qint32 RawData2 = 0;
    qint32 RawData3 = 0;
    qint32 RawData4 = 0;
    qint32 CalibrationWeight = 0;

    bool operator==(const DeviceStatus&) const = default;
};

inline constexpr int FrameFieldCount = 21;

// One of the 21 values of a frame, in its place on the line: its name (also
// its name in published JSON) and where DeviceStatus keeps it. Exactly one of
// the three members is set.
struct FrameField {
    const char* name;
    qint32 DeviceStatus::*int32 = nullptr;
    qint64 DeviceStatus::*int64 = nullptr; // wider than the line's 32 bits, for its sums
    bool DeviceStatus::*flag = nullptr;    // "1" is set, anything else clear
};

inline constexpr FrameField FrameFields[FrameFieldCount] = {
    {"ContainerNumber", nullptr, &DeviceStatus::ContainerNumber},
    {"Weight", &DeviceStatus::Weight},
    {"Tare", &DeviceStatus::Tare},
    {"WeightLimit", &DeviceStatus::WeightLimit},
    {"FillStatus", &DeviceStatus::FillStatus},
    {"ManualFill", nullptr, nullptr, &DeviceStatus::ManualFill},
    {"Weighing", nullptr, nullptr, &DeviceStatus::Weighing},
    {"AutoFill", nullptr, nullptr, &DeviceStatus::AutoFill},
    {"AutoFillAborted", nullptr, nullptr, &DeviceStatus::AutoFillAborted},
    {"SelfCheck", &DeviceStatus::SelfCheck},
    {"StartState", &DeviceStatus::StartState},
    {"MenuItem", &DeviceStatus::MenuItem},
    {"StepCode", &DeviceStatus::StepCode},
    {"Duration", nullptr, &DeviceStatus::Duration},
    {"SavedLimitSlot", &DeviceStatus::SavedLimitSlot},
    {"SavedLimit", &DeviceStatus::SavedLimit},
    {"RawData1", &DeviceStatus::RawData1},
    {"RawData2", &DeviceStatus::RawData2},
    {"RawData3", &DeviceStatus::RawData3},
    {"RawData4", &DeviceStatus::RawData4},
    {"CalibrationWeight", &DeviceStatus::CalibrationWeight},
};

// A line is a frame when it starts with '#' and ends with '$'; nothing else is checked.
bool isFrameValid(const QString& line);

// What a line read from the port is, in words for a service technician:
// "valid", "valid, 20 fields: not decoded" (framed, too few values),
// "valid, Tare not a number: kept as it was", or "invalid: ..." with what the
// framing lacks. The program acts on isFrameValid() and decodeFrame() alone.
QString frameVerdict(const QString& line);

// Splits a frame at commas. Blanks and control characters around a field are
// dropped and one inside a field ends it; a field opening with a double quote
// runs to the closing quote, "" inside standing for one quote.
QStringList splitFrameFields(const QString& line);

// Decodes a valid frame into status and lastKey. Returns false, changing
// nothing, when the frame has fewer than 21 fields.
bool decodeFrame(const QString& frame, DeviceStatus& status, QString& lastKey);

// The key whose press the change from the previous frame shows; called after
// the new values have been stored. May adjust PrevStepCode.
void deriveLastKey(DeviceStatus& status, QString& lastKey);

// Step codes that the device only reaches through a long Set press.
bool isLongSetStep(qint32 stepCode);

} // namespace ambrel
