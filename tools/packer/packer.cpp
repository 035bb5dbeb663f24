#include "packer.h"

#include <minizip/zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "config/archiveformat.h"

namespace solvane::packer {

namespace {

// minizip's file interface writing into a growing buffer.
struct MemoryOut {
  std::vector<u8> bytes;
  u64 position = 0;
};

voidpf ZCALLBACK OutOpen(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK OutRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* out = static_cast<MemoryOut*>(stream);
  if (out->position >= out->bytes.size()) return 0;
  u64 n = std::min<u64>(size, out->bytes.size() - out->position);
  std::memcpy(buf, out->bytes.data() + out->position, n);
  out->position += n;
  return static_cast<uLong>(n);
}

uLong ZCALLBACK OutWrite(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* out = static_cast<MemoryOut*>(stream);
  u64 end = out->position + size;
  if (end > out->bytes.size()) out->bytes.resize(end);
  std::memcpy(out->bytes.data() + out->position, buf, size);
  out->position = end;
  return size;
}

ZPOS64_T ZCALLBACK OutTell(voidpf, voidpf stream) { return static_cast<MemoryOut*>(stream)->position; }

long ZCALLBACK OutSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* out = static_cast<MemoryOut*>(stream);
  u64 base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = out->position;
  if (origin == ZLIB_FILEFUNC_SEEK_END) base = out->bytes.size();
  out->position = base + offset;
  return 0;
}

int ZCALLBACK OutClose(voidpf, voidpf) { return 0; }
int ZCALLBACK OutError(voidpf, voidpf) { return 0; }

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::vector<u8> ToStoredText(std::string_view utf8) {
  if (utf8.size() >= 3 && utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
  std::u16string text = ToUtf16(utf8);
  std::vector<u8> out{0xFF, 0xFE};
  auto put = [&](char16_t c) {
    out.push_back(static_cast<u8>(c & 0xFF));
    out.push_back(static_cast<u8>(c >> 8));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;  // the LF writes the pair
    if (c == u'\n') {
      put(u'\r');
      put(u'\n');
      continue;
    }
    put(c);
  }
  return out;
}

std::optional<std::vector<PackFile>> CollectSourceFiles(const std::string& dataDir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dataDir, ec)) return std::nullopt;
  std::vector<PackFile> files;
  for (auto it = fs::recursive_directory_iterator(dataDir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string name = fs::relative(it->path(), dataDir).generic_string();
    std::string leaf = it->path().filename().string();
    if (name == "Base.dat" || leaf.rfind("README", 0) == 0) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::nullopt;
    if (EndsWith(name, ".txt")) {
      bytes = ToStoredText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    files.push_back({std::move(name), std::move(bytes)});
  }
  if (ec) return std::nullopt;
  std::sort(files.begin(), files.end(), [](const PackFile& a, const PackFile& b) { return a.name < b.name; });
  return files;
}

std::optional<std::vector<u8>> BuildZip(const std::vector<PackFile>& files) {
  MemoryOut out;
  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = &OutOpen;
  funcs.zread_file = &OutRead;
  funcs.zwrite_file = &OutWrite;
  funcs.ztell64_file = &OutTell;
  funcs.zseek64_file = &OutSeek;
  funcs.zclose_file = &OutClose;
  funcs.zerror_file = &OutError;
  funcs.opaque = &out;
  zipFile zip = zipOpen2_64("memory", APPEND_STATUS_CREATE, nullptr, &funcs);
  if (zip == nullptr) return std::nullopt;
  bool ok = true;
  for (const auto& file : files) {
    zip_fileinfo info{};
    info.tmz_date.tm_year = 2024;
    info.tmz_date.tm_mon = 0;
    info.tmz_date.tm_mday = 1;
    if (zipOpenNewFileInZip(zip, file.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                            Z_BEST_COMPRESSION) != ZIP_OK) {
      ok = false;
      break;
    }
    if (!file.bytes.empty() &&
        zipWriteInFileInZip(zip, file.bytes.data(), static_cast<unsigned>(file.bytes.size())) != ZIP_OK) {
      ok = false;
    }
    if (zipCloseFileInZip(zip) != ZIP_OK) ok = false;
    if (!ok) break;
  }
  if (zipClose(zip, nullptr) != ZIP_OK) ok = false;
  if (!ok) return std::nullopt;
  return std::move(out.bytes);
}

std::vector<u8> StoredArchive(std::vector<u8> zipBytes) {
  ScrambleArchive(zipBytes);
  return zipBytes;
}

std::string ArchiveCheckSource(u64 length, const std::string& md5) {
  return "// Written by the packer together with Recovery.dat; do not edit.\n"
         "#include \"config/softcfg.h\"\n\n"
         "namespace solvane {\n\n"
         "ArchiveCheck BuiltInArchiveCheck() { return {" +
         std::to_string(length) + "ull, \"" + md5 + "\"}; }\n\n}  // namespace solvane\n";
}

}  // namespace solvane::packer
