/*
 * Turns OEM code-page bytes into UTF-16 and lowercases UTF-16 text. The code page name is one
 * process-wide string guarded by a mutex. When it is empty, the name comes from the "Language"
 * setting: CP936 for "CN", else CP437. Each thread keeps its own iconv converter and reopens it
 * only when that name changes. Text that is pure ASCII never reaches iconv.
 */
#include "parsefilesystem/parsefat/fatcodepage.h"

#include <iconv.h>

#include <cerrno>
#include <mutex>

#include "config/softcfg.h"

namespace solvane {

namespace {

std::mutex& CodePageLock() {
  static std::mutex lock;
  return lock;
}
std::string& CodePageSetting() {
  static std::string name;
  return name;
}

// One converter per thread, reopened when the code page changes.
struct Converter {
  // The name asked for is kept even when CP437 had to be opened in its place, so a name that fails
  // to open is not retried on every call.
  std::string name;
  iconv_t handle = reinterpret_cast<iconv_t>(-1);
  ~Converter() {
    if (handle != reinterpret_cast<iconv_t>(-1)) iconv_close(handle);
  }
  iconv_t For(const std::string& codePage) {
    if (codePage != name) {
      if (handle != reinterpret_cast<iconv_t>(-1)) iconv_close(handle);
      handle = iconv_open("UTF-16LE", codePage.c_str());
      // If CP437 also fails, the handle stays -1, and DecodeOemText then maps every byte of 0x80
      // or above to U+FFFD.
      if (handle == reinterpret_cast<iconv_t>(-1)) handle = iconv_open("UTF-16LE", "CP437");
      name = codePage;
    }
    return handle;
  }
};

}  // namespace

void SetFatCodePage(std::string_view name) {
  std::lock_guard guard(CodePageLock());
  CodePageSetting() = std::string(name);
}

// A set name is returned as a copy under the lock; the configuration lookup runs after the lock is
// released.
std::string FatCodePage() {
  {
    std::lock_guard guard(CodePageLock());
    if (!CodePageSetting().empty()) return CodePageSetting();
  }
  return GetBaseCfg("Language") == u"CN" ? "CP936" : "CP437";
}

std::u16string DecodeOemText(ByteView bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  bool ascii = true;
  for (std::size_t i = 0; i < bytes.size(); ++i) ascii = ascii && bytes.U8(i) < 0x80;
  if (ascii) {
    for (std::size_t i = 0; i < bytes.size(); ++i) out.push_back(static_cast<char16_t>(bytes.U8(i)));
    return out;
  }
  thread_local Converter converter;
  const iconv_t cd = converter.For(FatCodePage());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      out.push_back(bytes.U8(i) < 0x80 ? static_cast<char16_t>(bytes.U8(i)) : u'\uFFFD');
    }
    return out;
  }
  // Resets the shift state so state left by an earlier call on this thread's converter does not
  // carry over.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  std::size_t inLeft = bytes.size();
  // E2BIG only means the buffer is full, and the loop drains it and goes on. Example: 40 CP437
  // bytes at 0x80 or above need 80 output bytes; 32 characters fill the buffer, then the next pass
  // gives 8 more.
  char buffer[64];
  while (inLeft > 0) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    const std::size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    const std::size_t produced = sizeof buffer - outLeft;
    for (std::size_t i = 0; i + 1 < produced; i += 2) {
      out.push_back(static_cast<char16_t>(static_cast<u8>(buffer[i]) | (static_cast<u8>(buffer[i + 1]) << 8)));
    }
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      // An undecodable byte (or a lead byte cut off at the end): one
      // replacement character, then go on after it.
      out.push_back(u'\uFFFD');
      ++in;
      --inLeft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

namespace {

char16_t LowerOemChar(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 0x20);
  if (c < 0xC0) return c;
  if (c <= 0xDE) return c == 0xD7 ? c : static_cast<char16_t>(c + 0x20);  // Latin-1, not the multiplication sign
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A: capital and small letters alternate, with a shift at
    // U+0138 and U+0178 (Y with diaeresis, whose small form is U+00FF).
    if (c == 0x130 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (c == 0x178) return 0xFF;
    const bool evenCapitals = c < 0x138 || c >= 0x14A;
    // From U+0179 odd code points are capitals, e.g. U+0179 becomes U+017A. Below it, parity flips
    // at U+0138: U+0100 becomes U+0101 and U+0139 becomes U+013A.
    if (c >= 0x179) return (c & 1) != 0 ? static_cast<char16_t>(c + 1) : c;
    return ((c & 1) == 0) == evenCapitals ? static_cast<char16_t>(c + 1) : c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return static_cast<char16_t>(c + 0x20);  // Greek
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 0x20);                // Cyrillic А..Я
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 0x50);                // Ѐ..Џ
  return c;
}

}  // namespace

std::u16string LowerOemText(std::u16string text) {
  for (char16_t& c : text) c = LowerOemChar(c);
  return text;
}

}  // namespace solvane
