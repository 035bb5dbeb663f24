/*
 * Loads the language texts from the configuration archive and formats them with checked
 * printf-style placeholders. LoadLanguageFile fills a KeyValueTable from "Lang/<Language>.txt". It
 * then checks each text named in kFormatSpecs against its expected placeholder kinds and replaces
 * any misfit by its key. GetLangText reads the table only after loading has finished.
 * FormatLangTextList renders through FormatTextSafe, which parses each directive and rebuilds a
 * narrow format from its checked parts. When text and values do not fit, it falls back to the key
 * plus the plain values and logs this once per key.
 */
#include "config/langtext.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "config/archive.h"
#include "config/kvtable.h"
#include "config/softcfg.h"
#include "config/softcfg_internal.h"
#include "config/textlines.h"

namespace solvane {

namespace {

// Each kinds string holds one letter per placeholder, in order, as KindOf returns them: "s" for
// text and "d" for an integer.
constexpr LangFormatSpec kFormatSpecs[] = {
    {"SoftRunning", "s", "the product name (NormalName)"},
    {"ScanDevNow", "s", "the name of the chosen device or partition"},
    {"SureInstallSoft", "s", "the program's window title (LocalName)"},
    {"ScanEncountErr", "ds", "the count of failed blocks, the size they cover as text"},
    {"RecoverEncountErr", "d", "the count of read failures"},
    {"RecoverTotalInfo", "ds", "the count of recovered files, their total size as text"},
    {"SureLoadScanSave", "s", "the save time of the saved scan"},
    {"SureDelScanSave", "s", "the save time of the saved scan"},
    {"WaitSortMinute", "d", "the item count divided by 10000"},
    {"SelFileCount", "ds", "the count of checked files, their total size as text"},
    {"RelocationFileNum", "dd", "the running number, the total"},
    {"PartCapacityInfo", "ss", "the free size and the total size as text"},
    {"LostPart", "ss", "the start and the size of the region as text"},
    {"ConectFailedCode", "d", "the socket error code"},
};

// loaded is set only at the end of LoadLanguageFile, so GetLangText returns empty text until the
// table and its placeholder check are complete.
struct LanguageState {
  KeyValueTable table;
  std::atomic<bool> loaded{false};
  std::mutex reportedMutex;
  std::set<std::string> reportedKeys;
};

LanguageState& Language() {
  static LanguageState state;
  return state;
}

// Each byte becomes one unit, so only ASCII text keeps its meaning.
std::u16string FromAscii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// One parsed "%..." directive.
struct Directive {
  std::string flags;
  std::string width;
  std::string precision;  // without the "."
  bool hasPrecision = false;
  char conversion = 0;     // s, d, i, u, x, X, o, c, f, F, e, E, g, G
  std::size_t length = 0;  // units the directive takes in the text
};

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Parses the directive starting at format[at] == '%'. Nothing for "%%" is
// handled by the caller; nothing here means an unsupported directive.
std::optional<Directive> ParseDirective(std::u16string_view format, std::size_t at) {
  Directive d;
  std::size_t i = at + 1;
  auto peek = [&](std::size_t k = 0) -> char16_t { return i + k < format.size() ? format[i + k] : u'\0'; };
  while (peek() == u'-' || peek() == u'+' || peek() == u' ' || peek() == u'0' || peek() == u'#') {
    if (d.flags.size() >= 5) return std::nullopt;
    d.flags += static_cast<char>(peek());
    ++i;
  }
  while (IsDigit(peek())) {
    if (d.width.size() >= 3) return std::nullopt;
    d.width += static_cast<char>(peek());
    ++i;
  }
  if (peek() == u'.') {
    d.hasPrecision = true;
    ++i;
    while (IsDigit(peek())) {
      if (d.precision.size() >= 3) return std::nullopt;
      d.precision += static_cast<char>(peek());
      ++i;
    }
  }
  // Length modifiers carry no meaning here: every value keeps its own width.
  if (peek() == u'I' && peek(1) == u'6' && peek(2) == u'4') {
    i += 3;
  } else if (peek() == u'I' && peek(1) == u'3' && peek(2) == u'2') {
    i += 3;
  } else if ((peek() == u'h' && peek(1) == u'h') || (peek() == u'l' && peek(1) == u'l')) {
    i += 2;
  } else if (peek() == u'h' || peek() == u'l' || peek() == u'L' || peek() == u'z' || peek() == u'j' || peek() == u't' ||
             peek() == u'w') {
    ++i;
  }
  char16_t c = peek();
  switch (c) {
    case u's':
    case u'S': d.conversion = 's'; break;
    case u'd':
    case u'i':
    case u'u':
    case u'x':
    case u'X':
    case u'o':
    case u'c':
    case u'f':
    case u'F':
    case u'e':
    case u'E':
    case u'g':
    case u'G': d.conversion = static_cast<char>(c); break;
    default: return std::nullopt;
  }
  // Counts from the "%" through the conversion letter.
  d.length = i + 1 - at;
  return d;
}

// Sorts conversions into text ('s'), floating point ('f') and everything else, including c, x and
// o, as integers ('d').
char KindOf(char conversion) {
  switch (conversion) {
    case 's': return 's';
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': return 'f';
    default: return 'd';
  }
}

// Pads with spaces on the left, or on the right with the "-" flag. Text longer than the width is
// not cut.
std::u16string Pad(std::u16string text, const Directive& d) {
  std::size_t width = d.width.empty() ? 0 : static_cast<std::size_t>(std::stoi(d.width));
  if (text.size() >= width) return text;
  std::u16string padding(width - text.size(), u' ');
  return d.flags.find('-') != std::string::npos ? text + padding : padding + text;
}

// A text directive accepts any argument in its plain form, so "%.3s" with "abcdef" gives "abc".
// Numeric directives refuse text arguments, and %c refuses floats and shows code points above
// 0xFFFF as U+FFFD.
std::optional<std::u16string> RenderOne(const Directive& d, const LangArg& arg) {
  const char kind = KindOf(d.conversion);
  if (kind == 's') {
    std::u16string text = arg.Plain();
    if (d.hasPrecision) {
      std::size_t maxChars = d.precision.empty() ? 0 : static_cast<std::size_t>(std::stoi(d.precision));
      if (text.size() > maxChars) text.resize(maxChars);
    }
    return Pad(std::move(text), d);
  }
  if (arg.kind() == LangArg::Kind::kText) return std::nullopt;
  if (d.conversion == 'c') {
    if (arg.kind() == LangArg::Kind::kFloat) return std::nullopt;
    std::uint64_t code = arg.asUnsigned();
    return Pad(std::u16string(1, code <= 0xFFFF ? static_cast<char16_t>(code) : u'\uFFFD'), d);
  }
  // Rebuild a narrow directive from the checked parts; the value is passed
  // with the width the directive is built for.
  std::string spec = "%" + d.flags + d.width + (d.hasPrecision ? "." + d.precision : std::string());
  char buffer[4096];
  int n = 0;
  if (kind == 'f') {
    spec += d.conversion;
    n = std::snprintf(buffer, sizeof buffer, spec.c_str(), arg.asFloat());
  } else {
    if (arg.kind() == LangArg::Kind::kFloat) return std::nullopt;
    bool isSigned = d.conversion == 'd' || d.conversion == 'i';
    spec += "ll";
    spec += d.conversion;
    if (isSigned) {
      n = std::snprintf(buffer, sizeof buffer, spec.c_str(), static_cast<long long>(arg.asSigned()));
    } else {
      n = std::snprintf(buffer, sizeof buffer, spec.c_str(), static_cast<unsigned long long>(arg.asUnsigned()));
    }
  }
  // Output that fails or would not fit in the buffer gives nothing.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return FromAscii(std::string_view(buffer, static_cast<std::size_t>(n)));
}

// The key is entered into the set first, so only its first misfit is logged.
void ReportMisfitOnce(std::string_view key, std::string_view what) {
  auto& state = Language();
  std::lock_guard lock(state.reportedMutex);
  if (!state.reportedKeys.insert(std::string(key)).second) return;
  LogLine("Language text " + std::string(key) + " " + std::string(what));
}

}  // namespace

// ---- LangArg ------------------------------------------------------------------

LangArg::LangArg(std::string_view text) : kind_(Kind::kText), text_(ToUtf16(text)) {}

// Text counts as 0, and floats are truncated toward zero.
std::int64_t LangArg::asSigned() const {
  switch (kind_) {
    case Kind::kText: return 0;
    case Kind::kInteger: return signed_;
    case Kind::kUnsigned: return static_cast<std::int64_t>(unsigned_);
    case Kind::kFloat: return static_cast<std::int64_t>(float_);
  }
  return 0;
}

std::uint64_t LangArg::asUnsigned() const {
  switch (kind_) {
    case Kind::kText: return 0;
    case Kind::kInteger: return static_cast<std::uint64_t>(signed_);
    case Kind::kUnsigned: return unsigned_;
    case Kind::kFloat: return static_cast<std::uint64_t>(float_);
  }
  return 0;
}

double LangArg::asFloat() const {
  switch (kind_) {
    case Kind::kText: return 0;
    case Kind::kInteger: return static_cast<double>(signed_);
    case Kind::kUnsigned: return static_cast<double>(unsigned_);
    case Kind::kFloat: return float_;
  }
  return 0;
}

// Floats appear in "%g" form, such as 2.5 as "2.5".
std::u16string LangArg::Plain() const {
  switch (kind_) {
    case Kind::kText: return text_;
    case Kind::kInteger: return FromAscii(std::to_string(signed_));
    case Kind::kUnsigned: return FromAscii(std::to_string(unsigned_));
    case Kind::kFloat: {
      char buffer[64];
      int n = std::snprintf(buffer, sizeof buffer, "%g", float_);
      return n > 0 ? FromAscii(std::string_view(buffer, static_cast<std::size_t>(n))) : std::u16string();
    }
  }
  return {};
}

// ---- Formatting ---------------------------------------------------------------

std::optional<std::string> PlaceholderKinds(std::u16string_view format) {
  // Skips "%%" and adds one letter per directive. "Found %d files in %s" gives "ds". Any
  // unsupported directive makes the whole result nothing.
  std::string kinds;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != u'%') continue;
    if (i + 1 < format.size() && format[i + 1] == u'%') {
      ++i;
      continue;
    }
    auto d = ParseDirective(format, i);
    if (!d) return std::nullopt;
    kinds += KindOf(d->conversion);
    i += d->length - 1;
  }
  return kinds;
}

// Arguments are used in order. Too few or too many arguments, an unsupported directive, a lone "%"
// at the end, or a kind the argument cannot take each yield nothing.
std::optional<std::u16string> FormatTextSafe(std::u16string_view format, std::span<const LangArg> args) {
  std::u16string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != u'%') {
      out += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == u'%') {
      out += u'%';
      ++i;
      continue;
    }
    auto d = ParseDirective(format, i);
    if (!d || used >= args.size()) return std::nullopt;
    auto piece = RenderOne(*d, args[used++]);
    if (!piece) return std::nullopt;
    out += *piece;
    i += d->length - 1;
  }
  if (used != args.size()) return std::nullopt;
  return out;
}

std::u16string FormatLangTextList(std::string_view key, std::initializer_list<LangArg> args) {
  std::u16string text = GetLangText(key);
  // A missing text, or a table not yet loaded, gives empty text rather than the key.
  if (text.empty()) return {};
  if (auto formatted = FormatTextSafe(text, std::span<const LangArg>(args.begin(), args.size()))) {
    return *formatted;
  }
  ReportMisfitOnce(key, "does not fit the values passed");
  // With key "RelocationFileNum" and values 3 and 10, this gives "RelocationFileNum: 3 10".
  std::u16string fallback = FromAscii(key);
  if (args.size() > 0) fallback += u":";
  for (const auto& arg : args) fallback += u" " + arg.Plain();
  return fallback;
}

std::span<const LangFormatSpec> LangFormatSpecs() { return kFormatSpecs; }

// ---- Table --------------------------------------------------------------------

bool LoadLanguageFile(ConfigArchive& archive) {
  auto& state = Language();
  std::string name = "Lang/" + GetBaseCfgUtf8("Language") + ".txt";
  auto entry = archive.ReadEntry(name);
  if (!entry) return false;
  auto lines = SplitTextLines(ByteView(entry->data(), entry->size()));
  if (lines.empty()) return false;
  for (const auto& line : lines) {
    std::size_t colon = line.find(u':');
    // Lines without a colon, or starting with one, are skipped. The key keeps its colon, and the
    // value is trimmed of spaces and tabs. A later duplicate replaces the earlier value.
    if (colon == std::u16string::npos || colon == 0) continue;
    std::u16string_view view(line);
    state.table.Insert(view.substr(0, colon + 1), std::u16string(TrimSpaceTab(view.substr(colon + 1))));
  }
  // A text that takes values must carry the placeholders its users pass;
  // one that does not is shown as its key.
  for (const auto& spec : kFormatSpecs) {
    std::u16string key = TableKey(FromAscii(spec.key));
    auto value = state.table.Find(key);
    if (!value) continue;
    auto kinds = PlaceholderKinds(*value);
    // The kinds must match exactly. If "SoftRunning" had no placeholder, it would be stored as
    // "SoftRunning", and formatting it with one value would then fall back to "SoftRunning:
    // <value>".
    if (kinds && *kinds == spec.kinds) continue;
    LogLine("Language text " + std::string(spec.key) + " has wrong placeholders; shown as its key");
    state.table.Insert(key, FromAscii(spec.key));
  }
  // Set last, so readers never see a partly filled table as loaded.
  state.loaded = true;
  return true;
}

void ResetLanguageForTesting() {
  auto& state = Language();
  // Cleared before the table, so readers get empty texts while it empties.
  state.loaded = false;
  state.table.Clear();
  std::lock_guard lock(state.reportedMutex);
  state.reportedKeys.clear();
}

std::u16string GetLangText(std::string_view key) {
  auto& state = Language();
  // Gives empty text before loading and for an empty key.
  if (!state.loaded || key.empty()) return {};
  return state.table.Find(TableKey(FromAscii(key))).value_or(std::u16string{});
}

std::string GetLangTextUtf8(std::string_view key) { return ToUtf8(GetLangText(key)); }

}  // namespace solvane
