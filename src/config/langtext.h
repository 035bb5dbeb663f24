// User-interface texts by key, from the language file of the variant
// ("Lang/<language>.txt" in the configuration archive; the language is the
// "language" value of "Base.dat"). Keys are short ASCII words and compare
// without regard to case ("Ok" and "OK" are the same text).
//
// Texts that take values are printf-style format texts (%s for a text, %u or
// %d for a number, "%%" for a percent sign). NEVER hand a text from
// GetLangText to printf or any other formatter: it comes from a file. Use
// FormatLangText, which checks the text's placeholders against the values
// passed and cannot read past them:
//
//   FormatLangText("RecoverTotalInfo", fileCount, FormatSize(byteTotal))
//   FormatLangText("SoftRunning", GetSoftCfg("NormalName"))
//
// The texts that take values, and what their users pass, are listed by
// LangFormatSpecs() below; when the file loads, a listed text whose
// placeholders differ is replaced by its key, so a faulty language file shows
// the key instead of misformatting.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace solvane {

// The text for a key; empty when the table is not loaded, the key is empty
// or the key unknown.
std::u16string GetLangText(std::string_view key);
// The same, as UTF-8.
std::string GetLangTextUtf8(std::string_view key);

// One value passed to a format text.
class LangArg {
 public:
  enum class Kind : std::uint8_t { kText, kInteger, kUnsigned, kFloat };

  LangArg(std::u16string_view text) : kind_(Kind::kText), text_(text) {}
  LangArg(const std::u16string& text) : kind_(Kind::kText), text_(text) {}
  LangArg(const char16_t* text) : kind_(Kind::kText), text_(text != nullptr ? text : u"") {}
  // UTF-8 text.
  LangArg(std::string_view text);
  LangArg(const std::string& text) : LangArg(std::string_view(text)) {}
  LangArg(const char* text) : LangArg(std::string_view(text != nullptr ? text : "")) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
           !std::is_same_v<T, char16_t>) LangArg(T value) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInteger;
      signed_ = static_cast<std::int64_t>(value);
    } else {
      kind_ = Kind::kUnsigned;
      unsigned_ = static_cast<std::uint64_t>(value);
    }
  }
  LangArg(double value) : kind_(Kind::kFloat), float_(value) {}

  Kind kind() const { return kind_; }
  const std::u16string& text() const { return text_; }
  std::int64_t asSigned() const;
  std::uint64_t asUnsigned() const;
  double asFloat() const;
  // The value as plain text (numbers in decimal).
  std::u16string Plain() const;

 private:
  Kind kind_ = Kind::kText;
  std::u16string text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  double float_ = 0;
};

// Formats a printf-style text with the given values. Supported: %s (also
// %S, %ls, %ws, %hs), %d %i %u %x %X %o %c, %f %e %g, flags "-+ 0#", a width
// and precision of at most 3 digits, length modifiers (h, l, ll, I64, z, j,
// t) and "%%". Nothing is returned when the text holds any other directive,
// or when the number or kinds of placeholders differ from the values (a
// number where %s stands is accepted and written in decimal; a text where a
// number stands is not).
std::optional<std::u16string> FormatTextSafe(std::u16string_view format, std::span<const LangArg> args);

// The language text of key formatted with args. An empty text when the key
// has no text. When the text does not fit the values, the key followed by the
// values ("Key: v1 v2") is returned instead, and a log line is written once
// per key.
std::u16string FormatLangTextList(std::string_view key, std::initializer_list<LangArg> args);

template <typename... Args>
std::u16string FormatLangText(std::string_view key, const Args&... args) {
  return FormatLangTextList(key, {LangArg(args)...});
}

// The placeholder kinds of a format text, one letter per placeholder in
// order: 's' text, 'd' number, 'f' floating number; nothing when the text
// holds an unsupported directive.
std::optional<std::string> PlaceholderKinds(std::u16string_view format);

// A text that takes values: its key, the kinds of the values passed (as
// PlaceholderKinds gives them), and what is passed.
struct LangFormatSpec {
  std::string_view key;
  std::string_view kinds;
  std::string_view values;
};
std::span<const LangFormatSpec> LangFormatSpecs();

}  // namespace solvane
