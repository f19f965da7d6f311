/*
 * Builds a new list of slots on each call, handing three of the kinds a pointer to the description
 * member that concerns them.
 */
#include "Run.h"

#include "lotfiles/LotFilesOutput.h"
#include "publish/PublishOutput.h"

namespace ambrel {

OutputSlots runOutputs()
{
    OutputSlots kinds;
    kinds.push_back(outputSlot(lotFilesKind()));
    kinds.push_back(outputSlot(shiftFilesKind(), &RunDescription::shifts));
    kinds.push_back(outputSlot(auditKind(), &RunDescription::audit));
    kinds.push_back(outputSlot(brokerKind(), &RunDescription::publish));
    return kinds;
}

} // namespace ambrel
