/*
 * Converts between std::u16string and QString, looks up the texts of keys in the language table,
 * and picks a CJK font when the language setting is Chinese.
 */
#include "dialogs/uitext.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>

#include "config/langtext.h"
#include "config/softcfg.h"

namespace solvane {

QString FromU16(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

std::u16string ToU16(const QString& text) {
  // Copies size() UTF-16 units of the QString, so no terminator is counted.
  return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
}

QString UiText(std::string_view key) {
  const std::u16string text = GetLangText(key);
  if (text.empty()) return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
  return FromU16(text);
}

bool ChineseUi() {
  const std::string language = GetBaseCfgUtf8("language");
  // Both the upper- and lower-case spellings of CN count.
  return language == "CN" || language == "cn";
}

void ApplyUiFont() {
  if (!ChineseUi()) return;
  const QStringList families = QFontDatabase::families();
  // The first installed family in this order wins; when none is installed, the application font is
  // left unchanged.
  for (const char* name : {"Noto Sans CJK SC", "Noto Sans CJK", "WenQuanYi Micro Hei", "Droid Sans Fallback"}) {
    if (families.contains(QString::fromLatin1(name))) {
      QFont font = QApplication::font();
      font.setFamilies({QString::fromLatin1(name)});
      QApplication::setFont(font);
      return;
    }
  }
}

}  // namespace solvane
