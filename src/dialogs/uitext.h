// Language texts for the windows: the text of a key from the language table
// (the key itself when the table lacks it, so a missing text shows as
// something rather than nothing), and the program's fonts.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace solvane {

QString UiText(std::string_view key);
QString FromU16(std::u16string_view text);
std::u16string ToU16(const QString& text);

// True when the language table in use is the Chinese one ("Base.dat"
// language=CN).
bool ChineseUi();

// Picks the application font: a CJK font for the Chinese texts when one is
// installed.
void ApplyUiFont();

}  // namespace solvane
