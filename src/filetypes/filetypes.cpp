/*
 * Holds the process-wide table of file types and type classes, built once from the registration
 * list, and answers every lookup on it. Build fills each type slot from its registration and lets
 * the user's language text replace descriptions and fill missing extensions. It then sets
 * attribute bits, class member lists, the video list and kind names, and derives the extension map
 * and the all-enabled flag. Every query goes through Built(), which runs the build on first use.
 * ReplaceFileTypesFromSettings may later overwrite names and switches after checking that each
 * slot keeps its ids, then rebuilds the derived parts.
 */
#include "filetypes/filetypes.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/text.h"
#include "config/langtext.h"

namespace solvane {

namespace {

// One registration: class, id, primary extension, extension list (null when
// it equals the primary extension), description. The order of this table is
// the registration order, which fixes the member lists and the video list.
struct Registration {
  // This is the index of the class slot whose member list receives typeId.
  u32 classId;
  u32 typeId;
  const char16_t* extension;  // null: the language text named by langKey
  const char16_t* extensionList;
  const char16_t* description;
  // This is the language-text key read for the extension when extension is null.
  const char* langKey = nullptr;
};

constexpr u32 kDoc = kClassDocument;
constexpr u32 kImg = kClassImage;
constexpr u32 kAud = kClassAudio;
constexpr u32 kVid = kClassVideo;
constexpr u32 kZip = kClassZipFile;
constexpr u32 kOth = kClassOther;

// Ids are neither in order nor contiguous; only ids listed here become registered, and each row
// fills the type slot indexed by its id.
constexpr Registration kRegistrations[] = {
    // Documents.
    {kDoc, 37, u"docx", nullptr, u"MS Office 2007 WORD 文档"},
    {kDoc, 38, u"xlsx", nullptr, u"MS Office 2007 EXCEL 文档"},
    {kDoc, 36, u"doc", u"doc;wps", u"MS Office Word 或 WPS Office WPS 文档"},
    {kDoc, 42, u"pub", nullptr, u"Microsoft Office Publisher 文档"},
    {kDoc, 40, u"pdf", u"pdf;ai", u"Adobe Acrobat PDF 或 Adobe Illustrator 文档"},
    {kDoc, 87, u"xls", u"xls;et", u"MS Office EXCEL 或 WPS Office ET 文档"},
    {kDoc, 164, u"rtf", nullptr, u"RTF 文档"},
    {kDoc, 39, u"chm", nullptr, u"已编译的HTML文件"},
    {kDoc, 43, u"mht", nullptr, u"聚合网页文件"},
    {kDoc, 41, u"hlp", nullptr, u"Windows Help 文件"},
    {kDoc, 161, u"txt", nullptr, u"文本文件"},
    {kDoc, 165, u"h", nullptr, u"C源代码(.h)"},
    {kDoc, 166, u"c", nullptr, u"C源代码(.c)"},
    {kDoc, 167, u"cpp", nullptr, u"C源代码(.cpp)"},
    {kDoc, 172, nullptr, u"doc;wps", u"MS Office Word 或 WPS Office WPS 文档", "WordDoc"},
    {kDoc, 173, nullptr, u"xls;et", u"MS Office EXCEL 或 WPS Office ET 文档", "ExcelDoc"},
    {kDoc, 174, nullptr, u"ppt;pps;dps", u"MS Office PowerPoint 或 WPS Office DPS 文档", "PptDoc"},
    {kDoc, 168, u"java", nullptr, u"Java源代码(.java)"},
    {kDoc, 169, u"php", nullptr, u"PHP源代码(.php)"},
    // Audio.
    {kAud, 54, u"mp3", nullptr, u"MP3 声音文件"},
    {kAud, 53, u"wav", nullptr, u"波形声音文件"},
    {kAud, 56, u"ape", nullptr, u"APE 无损压缩音频文件"},
    {kAud, 59, u"wma", nullptr, u"WMA 音频文件"},
    {kAud, 57, u"mid", nullptr, u"MIDI 音频文件"},
    {kAud, 55, u"ogg", nullptr, u"OGG 音频文件"},
    {kAud, 58, u"ra", nullptr, u"Real Media 音频文件"},
    {kAud, 69, u"m4a", u"m4a;m4r", u"Apple 音频文件"},
    {kAud, 65, u"ram", nullptr, u"ram"},
    {kAud, 70, u"amr", nullptr, u"Adaptive Multi-Rate 文件"},
    // Video.
    {kVid, 73, u"avi", nullptr, u"AVI 视频"},
    {kVid, 82, u"mpg", u"mpg;mpeg;vob;m2v;h264", u"MPG 视频"},
    {kVid, 72, u"mp4", nullptr, u"MP4 视频"},
    {kVid, 71, u"m4v", nullptr, u"M4V 视频"},
    {kVid, 67, u"mov", nullptr, u"QuickTime MOV 视频"},
    {kVid, 66, u"rmvb", u"rmvb;rm", u"Real Media 视频"},
    {kVid, 68, u"3gp", nullptr, u"QuickTime 3GP"},
    {kVid, 86, u"mkv", u"mkv;webm;mka", u"MKV 视频"},
    {kVid, 64, u"flv", u"flv;f4v", u"FLV 视频"},
    {kVid, 88, u"mts", u"mts;m2ts;m2t;ts;tp;mt2s", u"MTS 视频"},
    {kVid, 143, u"m2t", u"m2t;m2ts;m2t;ts;tp;mt2s", u"M2T 视频"},
    {kVid, 109, u"3g2", nullptr, u"3G2 视频"},
    {kVid, 108, u"wmv", u"wmv;asf", u"WMV 或 ASF 视频"},
    {kVid, 114, u"mxf", nullptr, u"Material Exchange Format 视频"},
    {kVid, 113, u"wtv", nullptr, u"Windows Media Center TV 视频"},
    {kVid, 112, u"fla", nullptr, u"Flash 文件"},
    {kVid, 111, u"swi", nullptr, u"SWiSH Max 文件"},
    {kVid, 110, u"wrf", nullptr, u"WebEx 屏幕录像"},
    // Images.
    {kImg, 48, u"bmp", nullptr, u"Bitmap位图图像"},
    {kImg, 45, u"gif", nullptr, u"GIF图片"},
    {kImg, 44, u"png", nullptr, u"PNG图片"},
    {kImg, 162, u"ico", nullptr, u"Icon图片"},
    {kImg, 47, u"psd", nullptr, u"Photoshop PSD 文件"},
    {kImg, 75, u"dwg", nullptr, u"AutoCAD图像文件"},
    {kImg, 85, u"ani", nullptr, u"动态光标文件"},
    {kImg, 76, u"wmf", nullptr, u"Windows Metafile"},
    {kImg, 83, u"ai", nullptr, u"Adobe Illustrator 文件"},
    {kImg, 46, u"jpg", nullptr, u"Jpeg图像"},
    {kImg, 51, u"tif", nullptr, u"TIFF图片"},
    {kImg, 49, u"cr2", nullptr, u"Canon CR2 RAW 照片"},
    {kImg, 52, u"dng", nullptr, u"DNG RAW 照片"},
    {kImg, 50, u"raw", nullptr, u"Panasonic RAW 照片"},
    {kImg, 144, u"raf", nullptr, u"富士数码照片"},
    {kImg, 103, u"arw", nullptr, u"SONY RAW 照片"},
    {kImg, 104, u"orf", nullptr, u"OLYMPUS RAW 照片"},
    {kImg, 101, u"sr2", nullptr, u"SONY SR2 RAW 照片"},
    {kImg, 92, u"nef", nullptr, u"NIKON RAW 照片"},
    {kImg, 98, u"pef", nullptr, u"PENTAX RAW 照片"},
    {kImg, 102, u"mef", nullptr, u"Mamiya MEF RAW 照片"},
    {kImg, 99, u"crw", nullptr, u"Canon CRW RAW 照片"},
    {kImg, 100, u"x3f", nullptr, u"X3F RAW 照片"},
    {kImg, 175, u"相机照片", nullptr, u"照片"},
    // Archives.
    {kZip, 61, u"zip", nullptr, u"ZIP 压缩文档"},
    {kZip, 62, u"rar", nullptr, u"RAR 压缩文档"},
    {kZip, 60, u"7z", nullptr, u"7zip 压缩文档"},
    {kZip, 84, u"cab", nullptr, u"Microsoft cab包"},
    // Other.
    {kOth, 77, u"mdb", nullptr, u"Micorsoft Access 数据库"},
    {kOth, 63, u"jar", nullptr, u"Java 文件"},
    {kOth, 148, u"class", nullptr, u"Java编译文件"},
    {kOth, 78, u"accdb", nullptr, u"Microsoft Access 数据库"},
    {kOth, 74, u"exe", nullptr, u"Windows应用程序"},
    {kOth, 79, u"html", nullptr, u"超文本标记语言文件"},
    {kOth, 163, u"xml", nullptr, u"xml文件"},
    {kOth, 80, u"dsw", nullptr, u"Visual Studio 工程文件"},
    {kOth, 81, u"sln", nullptr, u"Visual Studio 工程文件"},
    {kOth, 145, u"mcb", nullptr, u"midas文件"},
    {kOth, 170, u"js", nullptr, u"JavaScript脚本(.js)"},
    {kOth, 171, u"css", nullptr, u"CSS样式表(.css)"},
    // Archives, continued.
    {kZip, 140, u"tar", nullptr, u"Tar 文档"},
    {kZip, 141, u"iso", nullptr, u"ISO 镜像文件"},
    {kZip, 142, u"gho", nullptr, u"Ghost 镜像文件"},
    // Images, continued.
    {kImg, 116, u"abr", nullptr, u"Photoshop Brushes 文件"},
    {kImg, 117, u"max", nullptr, u"PaperPort 文件"},
    {kImg, 118, u"cdr", nullptr, u"CorelDraw 图片"},
    {kImg, 146, u"eps", nullptr, u"EPS 图片"},
    {kImg, 119, u"dxf", nullptr, u"CAD图像交换文件"},
    {kImg, 120, u"mb", nullptr, u"Maya 3D"},
    {kImg, 121, u"psp", nullptr, u"PaintShop 图形文件"},
    {kImg, 122, u"dgn", nullptr, u"MicroStation PowerDraft 文件"},
    {kImg, 123, u"exb", nullptr, u"CAXA 电子图板文件"},
    {kImg, 124, u"jnb", nullptr, u"SigmaPlot 文件"},
    {kImg, 125, u"dcd", nullptr, u"DesignCAD 图形文件"},
    {kImg, 126, u"qcd", nullptr, u"QuickCAD 图形文件"},
    {kImg, 127, u"tcw", nullptr, u"TurboCAD 图形文件"},
    {kImg, 128, u"qxp", nullptr, u"QuarkXPress Project 文件"},
    {kImg, 129, u"qpt", nullptr, u"QuarkXPress Template 文件"},
    {kImg, 130, u"sdr", u"sdr;sdt", u"SmartDraw 图形文件"},
    {kImg, 131, u"pzf", nullptr, u"GraphPad Prism 文件"},
    {kImg, 132, u"emf", nullptr, u"Windows增强型图元文件"},
    {kImg, 133, u"oci", nullptr, u"OpenCanvas 图形文件"},
    {kImg, 134, u"icc", nullptr, u"Color profiles 文件"},
    {kImg, 135, u"pcb", nullptr, u"PROTEL PCB 文件"},
    {kImg, 136, u"tpf", nullptr, u"蒙泰排版文件"},
    {kImg, 137, u"gjd", nullptr, u"GJD 文件"},
    {kImg, 138, u"vfb", nullptr, u"FontLab"},
    {kImg, 139, u"sldprt", nullptr, u"SolibWorks 图形文件"},
    // Audio, continued.
    {kAud, 105, u"au", nullptr, u"Sun/NeXT 音频文件"},
    {kAud, 106, u"aif", u"aif;afc;aiff", u"AIF 音频文件"},
    {kAud, 107, u"mmf", nullptr, u"MMF 音频文件"},
    // Documents, continued.
    {kDoc, 89, u"pptx", nullptr, u"MS Office 2007 PowerPoint 文档"},
    {kDoc, 90, u"ppt", u"ppt;pps;dps", u"MS Office PowerPoint 或 WPS Office DPS 文档"},
    {kDoc, 97, u"one", nullptr, u"MS OneNote 文档"},
    {kDoc, 96, u"vsd", nullptr, u"Microsoft Office Visio 文档"},
    {kDoc, 91, u"mpp", nullptr, u"Microsoft Office Project 文档"},
    {kDoc, 93, u"p65", nullptr, u"Page Maker 文档"},
    {kDoc, 94, u"xps", nullptr, u"XML 电子文件"},
    {kDoc, 95, u"rpt", nullptr, u"Crystal Reports 文件"},
};
// This keeps the row count and kRegisteredTypeCount in step at compile time.
static_assert(std::size(kRegistrations) == kRegisteredTypeCount);

// These are indexed by class id minus kFirstRealClass; class slots below kFirstRealClass get id 0
// and the placeholder name.
constexpr const char16_t* kClassNames[] = {u"Document", u"Photo", u"Image", u"Audio", u"Video", u"ZipFile", u"Other"};

struct StructureLabel {
  u32 id;
  const char16_t* label;
};
// Build writes these after the type extensions, so a structure label wins over anything else at
// the same id.
constexpr StructureLabel kStructureLabels[] = {
    {kKindMbr, u"MBR"},
    {kKindEbr, u"EBR"},
    {kKindNtfsBoot, u"NTFS DBR"},
    {kKindFileRecord, u"FILE RECORD"},
    {kKindDirEntry, u"DIR ENTRY"},
    {kKindFat16Boot, u"FAT16 DBR"},
    {kKindFat32Boot, u"FAT32 DBR"},
    {kKindFat32Table, u"FAT32 FAT Table"},
    {kKindExfatBoot, u"EXFAT DBR"},
    {kKindExfatDirEntry, u"Exfat dir entry"},
};

// This is the kind name of every id that is neither a registered type nor a structure, including
// ids past the table.
constexpr char16_t kNoKindName[] = u"***";
// This fills the extension, extension list and class name of every unused slot.
constexpr char16_t kPlaceholderExtension[] = u"XXX";

// Read lengths for content checks.
constexpr u32 kOfficeCheckBytes = 524288;  // 512 KiB for the compound documents
constexpr u32 kHeaderCheckBytes = 4096;
// VerifyReadLength answers 4096 bytes for these ids.
constexpr u32 kHeaderCheckTypes[] = {37, 38, 39, 41, 46, 48,  49,  50,  52,  61,  62, 64,
                                     66, 86, 89, 92, 98, 101, 102, 104, 108, 118, 146};
// These are the ids for which IsTailTestedType answers true.
constexpr u32 kTailTestedTypes[] = {40, 43, 44, 45, 46, 49, 79, 161, 165, 166, 167, 168, 169, 170, 171};

// Per-id attributes that never change, one byte per id so every query is a
// single index.
constexpr u8 kAttrVerify4K = 1;
constexpr u8 kAttrVerify512K = 2;
constexpr u8 kAttrTailTested = 4;
// Build sets this bit on every registered id and on no other.
constexpr u8 kAttrRegistered = 8;

// Build alone sets attributes, isVideo, videoTypes and kindNames. Classes and types may later be
// replaced from settings, and byExtension and allEnabled follow them through RebuildDerived.
struct Catalogue {
  std::array<FileTypeClass, kClassSlotCount> classes;
  std::array<FileTypeInfo, kTypeSlotCount> types;
  std::array<std::u16string, kKindNameCount> kindNames;
  std::array<u8, kTypeSlotCount> attributes{};
  std::array<bool, kTypeSlotCount> isVideo{};
  // This holds the video type ids in registration order.
  std::vector<u32> videoTypes;
  // ASCII-lower-cased primary extension -> lowest type id with it.
  std::unordered_map<std::u16string, u32> byExtension;
  bool allEnabled = true;
};

Catalogue& TheCatalogue() {
  static Catalogue catalogue;
  return catalogue;
}

std::once_flag builtFlag;

// Only A..Z are folded and every other character passes unchanged, so "DOCX" matches "docx" while
// full-width letters match nothing.
char16_t AsciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

std::u16string AsciiLowered(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = AsciiLower(c);
  return out;
}

// This runs at the end of Build and after every settings replacement, because the map and the flag
// depend on extensions and switches that both can change.
void RebuildDerived(Catalogue& cat) {
  cat.byExtension.clear();
  for (u32 id = kFirstFileType; id <= kLastFileType; ++id) {
    if (!(cat.attributes[id] & kAttrRegistered)) continue;
    const std::u16string& ext = cat.types[id].extension;
    if (ext.empty()) continue;  // a missing language text names no extension
    // try_emplace keeps the first id seen and ids go up, so when two registered types share an
    // extension the lower id answers lookups.
    cat.byExtension.try_emplace(AsciiLowered(ext), id);
  }
  // This is true only when every slot from kFirstFileType on, registered or not, reads kEnabled.
  cat.allEnabled = std::all_of(cat.types.begin() + kFirstFileType, cat.types.end(),
                               [](const FileTypeInfo& t) { return t.enabled == kEnabled; });
}

// The order matters: all slots are reset, then registrations applied, then attribute bits set,
// then kind names, then derived data. Structure labels must follow type names to overwrite them.
void Build() {
  Catalogue& cat = TheCatalogue();
  for (u32 id = 0; id < kClassSlotCount; ++id) {
    FileTypeClass& c = cat.classes[id];
    if (id >= kFirstRealClass) {
      c.id = id;
      c.name = kClassNames[id - kFirstRealClass];
    } else {
      c.id = 0;
      c.name = kPlaceholderExtension;
    }
    c.enabled = kEnabled;
    c.members.clear();
  }
  // Resetting every slot first leaves unregistered ids with default fields and placeholder
  // extensions.
  for (FileTypeInfo& t : cat.types) {
    t = FileTypeInfo{};
    t.extension = kPlaceholderExtension;
    t.extensionList = kPlaceholderExtension;
  }
  for (const Registration& r : kRegistrations) {
    FileTypeInfo& t = cat.types[r.typeId];
    t.classId = r.classId;
    t.typeId = r.typeId;
    // The user's language may name the type; else the built-in text.
    std::u16string described = GetLangText("TypeDesc" + std::to_string(r.typeId));
    t.description = described.empty() ? std::u16string(r.description) : std::move(described);
    t.extension = r.extension != nullptr ? std::u16string(r.extension) : GetLangText(r.langKey);
    t.extensionList = r.extensionList != nullptr ? std::u16string(r.extensionList) : t.extension;
    t.enabled = kEnabled;
    cat.attributes[r.typeId] |= kAttrRegistered;
    // Member lists follow registration order, not id order; Documents lists 37 and 38 before 36.
    cat.classes[r.classId].members.push_back(r.typeId);
    if (r.classId == kClassVideo) {
      cat.videoTypes.push_back(r.typeId);
      cat.isVideo[r.typeId] = true;
    }
  }
  for (u32 id : kHeaderCheckTypes) cat.attributes[id] |= kAttrVerify4K;
  // These are the ids registered as doc, xls and ppt.
  for (u32 id : {36u, 87u, 90u}) cat.attributes[id] |= kAttrVerify512K;
  for (u32 id : kTailTestedTypes) cat.attributes[id] |= kAttrTailTested;

  for (std::u16string& name : cat.kindNames) name = kNoKindName;
  for (u32 id = kFirstFileType; id <= kLastFileType; ++id) {
    // Registered types are named by their primary extension, which is empty when the language text
    // for a langKey row is empty.
    if (cat.attributes[id] & kAttrRegistered) cat.kindNames[id] = cat.types[id].extension;
  }
  for (const StructureLabel& s : kStructureLabels) cat.kindNames[s.id] = s.label;
  RebuildDerived(cat);
}

// Readers before start-up built the table still get a complete one.
const Catalogue& Built() {
  // Runs the build if no caller has yet, so every query sees a complete table.
  BuildFileTypeCatalogue();
  return TheCatalogue();
}

}  // namespace

// std::call_once runs Build on the first call only, and a concurrent caller waits for it to
// finish.
void BuildFileTypeCatalogue() { std::call_once(builtFlag, Build); }

// The text after the last dot is looked up in ASCII lower case, so "Report.DOCX" gives 37. Only
// primary extensions are in the map, so "a.wps" is unknown although doc's list names wps. A name
// without a dot, ending in a dot, or whose last dot comes first like ".docx" gives kUnknownType.
u32 FileTypeOfName(std::u16string_view name) {
  const std::size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos || dot == 0) return kUnknownType;
  const std::u16string_view ext = name.substr(dot + 1);
  if (ext.empty()) return kUnknownType;
  const Catalogue& cat = Built();
  const auto it = cat.byExtension.find(AsciiLowered(ext));
  return it == cat.byExtension.end() ? kUnknownType : it->second;
}

u32 FileTypeOfName(std::string_view utf8Name) { return FileTypeOfName(ToUtf16(utf8Name)); }

// Every slot below kTypeSlotCount answers, including unregistered ones with their placeholder
// entry; the pointer refers into the catalogue itself.
const FileTypeInfo* FileTypeById(u32 typeId) {
  if (typeId >= kTypeSlotCount) return nullptr;
  return &Built().types[typeId];
}

const FileTypeClass* FileClassById(u32 classId) {
  if (classId >= kClassSlotCount) return nullptr;
  return &Built().classes[classId];
}

bool IsRegisteredFileType(u32 typeId) {
  return typeId < kTypeSlotCount && (Built().attributes[typeId] & kAttrRegistered) != 0;
}

std::u16string_view KindName(u32 id) {
  if (id >= kKindNameCount) return kNoKindName;
  return Built().kindNames[id];
}

const std::array<std::u16string, kKindNameCount>& KindNameTable() { return Built().kindNames; }

// Without allSlots the placeholder slots below kFirstRealClass are left out; CopyFileTypes
// likewise skips slots below kFirstFileType.
std::vector<FileTypeClass> CopyFileClasses(bool allSlots) {
  const Catalogue& cat = Built();
  const u32 first = allSlots ? 0 : kFirstRealClass;
  return {cat.classes.begin() + first, cat.classes.end()};
}

std::vector<FileTypeInfo> CopyFileTypes(bool allSlots) {
  const Catalogue& cat = Built();
  const u32 first = allSlots ? 0 : kFirstFileType;
  return {cat.types.begin() + first, cat.types.end()};
}

// Both vectors must span every slot, as the copies made with allSlots set do. Nothing changes
// unless every check passes; then both tables are overwritten whole and the derived map and flag
// are rebuilt.
bool ReplaceFileTypesFromSettings(const std::vector<FileTypeClass>& classes, const std::vector<FileTypeInfo>& types) {
  if (classes.size() != kClassSlotCount || types.size() != kTypeSlotCount) return false;
  Built();
  Catalogue& cat = TheCatalogue();
  // The copies may change names and switches, never which slot is what:
  // the scan indexes the table by id and trusts its shape.
  for (u32 id = 0; id < kClassSlotCount; ++id) {
    const FileTypeClass& c = classes[id];
    // A class must keep its id and may list only registered type ids.
    if (c.id != cat.classes[id].id) return false;
    for (u32 member : c.members) {
      if (member >= kTypeSlotCount || !(cat.attributes[member] & kAttrRegistered)) return false;
    }
  }
  for (u32 id = 0; id < kTypeSlotCount; ++id) {
    const FileTypeInfo& t = types[id];
    // Each type slot must keep its type id and class id; extensions, descriptions and switches may
    // differ.
    if (t.typeId != cat.types[id].typeId || t.classId != cat.types[id].classId) return false;
  }
  std::copy(classes.begin(), classes.end(), cat.classes.begin());
  std::copy(types.begin(), types.end(), cat.types.begin());
  RebuildDerived(cat);
  return true;
}

const std::vector<u32>& VideoTypeList() { return Built().videoTypes; }

bool IsVideoType(u32 typeId) { return typeId < kTypeSlotCount && Built().isVideo[typeId]; }

// The 512 KiB length wins when both bits are set. With neither bit set the answer is false and
// lengthBytes is left untouched.
bool VerifyReadLength(u32 typeId, u32& lengthBytes) {
  if (typeId >= kTypeSlotCount) return false;
  const u8 attr = Built().attributes[typeId];
  if (attr & kAttrVerify512K) {
    lengthBytes = kOfficeCheckBytes;
    return true;
  }
  if (attr & kAttrVerify4K) {
    lengthBytes = kHeaderCheckBytes;
    return true;
  }
  return false;
}

bool IsTailTestedType(u32 typeId) {
  return typeId < kTypeSlotCount && (Built().attributes[typeId] & kAttrTailTested) != 0;
}

// This reads the switch as last set by Build or replaced from settings.
bool IsFileTypeEnabled(u32 typeId) { return typeId < kTypeSlotCount && Built().types[typeId].enabled == kEnabled; }

bool AllFileTypesEnabled() { return Built().allEnabled; }

}  // namespace solvane
