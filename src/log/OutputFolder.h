#pragma once

#include <QString>

namespace ambrel {

enum class OutputFolderState { Ok, Missing, NotWritable };

// Whether the folder exists and a file can be created and written in it (the
// probe file is removed again).
OutputFolderState checkOutputFolder(const QString& folder);

} // namespace ambrel
