#include "parsefilesystem/volumes.h"

namespace solvane {

void RegisterFileSystems() {}

bool ParseVolume(const ScanStateCell&, PartInfo&) { return false; }

}  // namespace solvane
