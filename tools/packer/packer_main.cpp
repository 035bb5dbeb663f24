// solvane_packer <data folder> <Recovery.dat to write> <check source to write>
//
// Builds the packed configuration archive and the C++ source that tells the
// reader its length and MD5 digest. Files are only replaced when their
// content changes, so an unchanged archive does not rebuild the reader.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "config/archiveformat.h"
#include "packer.h"
#include "platform/md5.h"

namespace {

bool WriteIfChanged(const std::string& path, const std::string& bytes) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == bytes) return true;
    }
  }
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace solvane;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <data folder> <Recovery.dat> <check.cpp>\n", argv[0]);
    return 2;
  }
  auto files = packer::CollectSourceFiles(argv[1]);
  if (!files || files->empty()) {
    std::fprintf(stderr, "packer: cannot read the data folder %s\n", argv[1]);
    return 1;
  }
  auto zip = packer::BuildZip(*files);
  if (!zip) {
    std::fprintf(stderr, "packer: building the archive failed\n");
    return 1;
  }
  auto stored = packer::StoredArchive(std::move(*zip));
  if (stored.size() > kMaxArchiveBytes) {
    std::fprintf(stderr, "packer: the archive is larger than the reader accepts\n");
    return 1;
  }
  std::string md5 = platform::Md5HexUpper(ByteView(stored.data(), stored.size()));
  if (md5.size() != 32) {
    std::fprintf(stderr, "packer: MD5 failed\n");
    return 1;
  }
  std::string storedText(reinterpret_cast<const char*>(stored.data()), stored.size());
  if (!WriteIfChanged(argv[2], storedText) ||
      !WriteIfChanged(argv[3], packer::ArchiveCheckSource(stored.size(), md5))) {
    std::fprintf(stderr, "packer: cannot write the output files\n");
    return 1;
  }
  std::printf("packer: %zu files, %zu bytes, MD5 %s\n", files->size(), stored.size(), md5.c_str());
  return 0;
}
