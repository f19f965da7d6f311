#pragma once

#include <QString>

namespace ambrel {

// Full: a file could be made there but not written, for want of space.
enum class OutputFolderState { Ok, Missing, NotWritable, Full };

// Whether the folder exists and a file can be created and written in it (the
// probe file is removed again).
OutputFolderState checkOutputFolder(const QString& folder);

} // namespace ambrel
