// What the recovery tests need to find and compare the files a command
// recovered: SHA-256 digests, a temporary folder, the volume folders below a
// target, and a recovered file by the path the fixture's manifest gives.
#pragma once

#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace solvane::clitest {

namespace fs = std::filesystem;

inline std::string Hex(const unsigned char* digest, unsigned int n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

inline std::string Sha256OfBytes(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  return Hex(digest, n);
}

inline std::string Sha256OfFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::array<char, 1 << 16> buffer{};
  while (in) {
    in.read(buffer.data(), buffer.size());
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  return Hex(digest, n);
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/solvane-recover-cli-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Everything below `to` that holds the volumes: the configured save
// subfolder when there is one.
inline fs::path VolumesFolder(const fs::path& to) {
  for (const auto& e : fs::directory_iterator(to)) {
    if (e.is_directory() && e.path().filename().string().rfind("01 ", 0) != 0) return e.path();
  }
  return to;
}

inline std::vector<fs::path> VolumeFolders(const fs::path& to) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(VolumesFolder(to))) {
    if (e.is_directory()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The UTF-8 text after its first character.
inline std::string AfterFirstChar(const std::string& s) {
  std::size_t i = 1;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return s.substr(std::min(i, s.size()));
}

// The recovered file of a manifest path below a volume folder. A deleted
// FAT entry has lost its first character (the listing shows '!' or '_'), so
// a component that is not found exactly is matched without it.
inline fs::path FindRecovered(const fs::path& volumeFolder, const std::string& path) {
  fs::path at = volumeFolder;
  std::stringstream parts(path.substr(1));
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (fs::exists(at / part)) {
      at /= part;
      continue;
    }
    fs::path found;
    if (fs::is_directory(at)) {
      for (const auto& e : fs::directory_iterator(at)) {
        const std::string name = e.path().filename().string();
        if (AfterFirstChar(name) == AfterFirstChar(part)) found = e.path();
      }
    }
    if (found.empty()) return {};
    at = found;
  }
  return at;
}

}  // namespace solvane::clitest
