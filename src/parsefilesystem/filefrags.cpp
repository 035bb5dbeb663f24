#include "parsefilesystem/filefrags.h"

namespace solvane {

bool GetFileFrags(const PartInfo&, const FoundFileInfo&, std::vector<ReadSegment>& out) {
  out.clear();
  return false;
}

}  // namespace solvane
