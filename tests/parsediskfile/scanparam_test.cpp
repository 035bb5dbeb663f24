/*
 * Checks the scan-parameter store that keeps one global ScanParam. PrepareScanParam fills it for a
 * device, taking the mode's defaults only the first time and keeping the options after that. Typed
 * texts are checked by IsValidSectorText and EditMessage, and ApplyScanParamForm turns a dialog
 * form into parameters. CommitScanParam hands the scan range to the current device, and
 * AdjustScanMode picks the mode a device allows. Because the state is global, each test starts and
 * ends with ResetScanParamForTesting.
 */
#include "parsediskfile/scanparam.h"

#include <gtest/gtest.h>

#include "storage/devhandle.h"

namespace solvane {
namespace {

// The device ends where the range ends: DevSectors = start + count.
PartInfo Device(u64 start, u64 count) {
  PartInfo p;
  p.StartLba = start;
  p.SectorCount = count;
  p.DevSectors = start + count;
  return p;
}

class ScanParamTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetScanParamForTesting(); }
  void TearDown() override { ResetScanParamForTesting(); }
};

TEST_F(ScanParamTest, FirstPreparationTakesTheDefaultsOfTheMode) {
  const ScanParam deep = PrepareScanParam(Device(2048, 500000), ScanMode::kDeepScan);
  EXPECT_EQ(ScanParamSet(), 1u);
  EXPECT_EQ(deep.ScanStartLba, 2048u);
  EXPECT_EQ(deep.ScanSectors, 500000u);
  EXPECT_EQ(deep.PrioStartLba, 2048u);
  EXPECT_EQ(deep.PrioSectors, 0u);
  // With the deep-scan defaults the priority range is empty and starts at the scan start.
  EXPECT_EQ(deep.Options, (std::array<u8, 12>{0, 1, 1, 1, 1, 1, 0, 1, 0, 0, 1, 1}));

  ResetScanParamForTesting();
  const ScanParam deleted = PrepareScanParam(Device(0, 100000), ScanMode::kDeletedFiles);
  EXPECT_TRUE(deleted.On(kOptClusterAligned));
  EXPECT_FALSE(deleted.On(kOptShowAllFiles));
  // In deleted-files mode ShowAllFiles is off and locked against change.
  EXPECT_TRUE(deleted.Locked(kOptShowAllFiles));
  EXPECT_EQ(GetScanParam(), deleted);
}

TEST_F(ScanParamTest, ALaterDeviceKeepsTheOptionsAndDropsAPriorityRangeOutsideIt) {
  ScanParam first = PrepareScanParam(Device(0, 1000000), ScanMode::kDeletedFiles);
  first.PrioStartLba = 500000;
  first.PrioSectors = 100000;
  first.Options[kOptRemoveDuplicates] = 1;
  SetScanParam(first);

  // Inside the new device: the priority range stays.
  ScanParam inside = PrepareScanParam(Device(400000, 300000), ScanMode::kDeepScan);
  EXPECT_EQ(inside.ScanStartLba, 400000u);
  EXPECT_EQ(inside.ScanSectors, 300000u);
  EXPECT_EQ(inside.PrioStartLba, 500000u);
  EXPECT_EQ(inside.PrioSectors, 100000u);
  EXPECT_EQ(inside.Options, first.Options);  // the deep-scan defaults do not come back

  // Reaching past the new device's end: dropped.
  ScanParam outside = PrepareScanParam(Device(0, 550000), ScanMode::kDeepScan);
  EXPECT_EQ(outside.PrioStartLba, 0u);
  EXPECT_EQ(outside.PrioSectors, 0u);
  EXPECT_EQ(outside.Options, first.Options);
}

TEST_F(ScanParamTest, EditTextsAreAtMostTwelveDigits) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {{"0", true},    {"123456789012", true}, {"1234567890123", false},
               {"12a", false}, {"-5", false},          {" 5", false},
               {"", true}};
  for (const Case& c : cases) EXPECT_EQ(IsValidSectorText(c.text), c.valid) << c.text;

  // Scan fields report a message key, while the priority fields are compared by their full text.
  EXPECT_EQ(EditMessage(ParamEdit::kScanStart, "1x")->key, "ScanLbaErr");
  EXPECT_EQ(EditMessage(ParamEdit::kScanSize, "1234567890123")->key, "ScanRangeErr");
  EXPECT_EQ(EditMessage(ParamEdit::kPrioStart, "x")->Text(), u"优先扫描地址输入不合法!");
  EXPECT_EQ(EditMessage(ParamEdit::kPrioSize, "x")->Text(), u"优先扫描范围输入不合法!");
  EXPECT_FALSE(EditMessage(ParamEdit::kScanSize, "10000").has_value());
}

TEST_F(ScanParamTest, GibLabels) {
  // The label is sectors / 2097152 (sectors per GiB at 512 bytes), rounded down: 2097151 gives 0
  // and 209715200 gives 100.
  EXPECT_EQ(GibLabelText("999"), "0(GB)");
  EXPECT_EQ(GibLabelText("2097151"), "0(GB)");
  EXPECT_EQ(GibLabelText("2097152"), "1(GB)");
  EXPECT_EQ(GibLabelText("209715200"), "100(GB)");
}

TEST_F(ScanParamTest, OkChecksTheTextsInOrder) {
  const ScanParam stored = PrepareScanParam(Device(0, 1000000), ScanMode::kDeepScan);
  ScanParamForm form = FormFromParam(stored);

  form.scanSize = "9999";
  EXPECT_EQ(ApplyScanParamForm(stored, form).message.key, "ScanSizeErr");
  form.scanSize = "10000";
  EXPECT_TRUE(ApplyScanParamForm(stored, form).ok);
  // The size check goes by digit count, so "00001" has five digits and passes although its value
  // is 1.
  form.scanSize = "00001";  // passes the length test
  EXPECT_TRUE(ApplyScanParamForm(stored, form).ok);

  form = FormFromParam(stored);
  form.scanStart = "1234567890123";
  form.scanSize = "1";
  // The start text is checked before the size, so its error is the one reported.
  EXPECT_EQ(ApplyScanParamForm(stored, form).message.key, "ScanLbaErr");  // first failure wins

  form = FormFromParam(stored);
  form.prioStart = "1234567890123";
  EXPECT_EQ(ApplyScanParamForm(stored, form).message.Text(), u"优先扫描起始地址不合法!");
  form = FormFromParam(stored);
  form.prioSize = "1234567890123";
  EXPECT_EQ(ApplyScanParamForm(stored, form).message.Text(), u"优先扫描大小不合法!");
}

TEST_F(ScanParamTest, OkClampsThePriorityRangeIntoTheScanRange) {
  const ScanParam stored = PrepareScanParam(Device(0, 1000000), ScanMode::kDeepScan);
  struct Case {
    const char* prioStart;
    const char* prioSize;
    u64 start;
    u64 size;
  } cases[] = {
      {"100", "50000", 200000, 50000},      // raised to the scan start
      {"250000", "100000", 250000, 50000},  // cut at the scan end
      {"900000", "5", 300000, 0},           // beyond the end: moved to the end
      {"210000", "1000", 210000, 1000},     // inside: kept
  };
  for (const Case& c : cases) {
    ScanParamForm form = FormFromParam(stored);
    form.scanStart = "200000";
    form.scanSize = "100000";
    form.prioStart = c.prioStart;
    form.prioSize = c.prioSize;
    const ScanParamOutcome out = ApplyScanParamForm(stored, form);
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.param.ScanStartLba, 200000u);
    EXPECT_EQ(out.param.ScanSectors, 100000u);
    EXPECT_EQ(out.param.PrioStartLba, c.start) << c.prioStart;
    EXPECT_EQ(out.param.PrioSectors, c.size) << c.prioStart;
  }
}

TEST_F(ScanParamTest, OkTakesTheCheckboxesOverByTheirRules) {
  ScanParam stored = PrepareScanParam(Device(0, 1000000), ScanMode::kDeletedFiles);
  // 2 and 3 mark greyed options, off and on. Unchecking every box clears only the plain options;
  // greyed ones and SmartScan keep their values.
  stored.Options[kOptExactOffice] = 3;  // greyed, on
  ScanParamForm form = FormFromParam(stored);
  form.checked.fill(false);
  const ScanParamOutcome out = ApplyScanParamForm(stored, form);
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.param.Options[kOptClusterAligned], 0);
  EXPECT_EQ(out.param.Options[kOptShowAllFiles], 2);  // greyed: kept
  EXPECT_EQ(out.param.Options[kOptExactOffice], 3);
  EXPECT_EQ(out.param.Options[kOptFixFileNames], 0);
  EXPECT_EQ(out.param.Options[kOptShowWhileScanning], 0);
  EXPECT_EQ(out.param.Options[kOptSmartScan], 1);  // never from the dialog
  // Checking every box turns plain options to 1, and ShowAllFiles still stays 2.
  form.checked.fill(true);
  const ScanParamOutcome on = ApplyScanParamForm(stored, form);
  EXPECT_EQ(on.param.Options[kOptFixFileNames], 1);
  EXPECT_EQ(on.param.Options[kOptShowAllFiles], 2);
}

TEST_F(ScanParamTest, CommitMakesTheScanRangeTheCurrentDevicesRange) {
  PartInfo disk = Device(0, 4000000);
  disk.DevicePath = "mem:commit";
  // The device must be current before the commit, which replaces its start and count but keeps its
  // path.
  SetCurrDevice(disk);
  ScanParam p = PrepareScanParam(disk, ScanMode::kDeepScan);
  p.ScanStartLba = 100000;
  p.ScanSectors = 20000;
  CommitScanParam(p);
  EXPECT_EQ(CurrDevice().StartLba, 100000u);
  EXPECT_EQ(CurrDevice().SectorCount, 20000u);
  EXPECT_EQ(CurrDevice().DevicePath, "mem:commit");
  EXPECT_EQ(GetScanParam(), p);
}

TEST_F(ScanParamTest, ModeAdjustment) {
  PartInfo image = Device(0, 100000);
  image.DevKind = DeviceKind::kImage;
  // An image keeps the mode, as the disk it copies does.
  EXPECT_EQ(AdjustScanMode(image, ScanMode::kDeletedFiles), ScanMode::kDeletedFiles);
  EXPECT_EQ(AdjustScanMode(image, ScanMode::kFormatted), ScanMode::kFormatted);
  EXPECT_EQ(AdjustScanMode(image, ScanMode::kCameraVideo), ScanMode::kCameraVideo);

  PartInfo volume = Device(2048, 100000);
  volume.DevKind = DeviceKind::kVolume;
  volume.FsKind = FileSystemKind::kNtfs;
  // Byte 13 of a FAT or NTFS boot sector is the sectors-per-cluster count. An NTFS volume with a
  // non-zero value keeps deleted-files mode, while a zero value or a volume with no known file
  // system falls back to deep scan. Formatted mode stays in every case.
  volume.BootSector[13] = 8;
  EXPECT_EQ(AdjustScanMode(volume, ScanMode::kDeletedFiles), ScanMode::kDeletedFiles);
  volume.BootSector[13] = 0;
  EXPECT_EQ(AdjustScanMode(volume, ScanMode::kRecycleBin), ScanMode::kDeepScan);
  volume.FsKind = FileSystemKind::kNone;
  volume.BootSector[13] = 8;
  EXPECT_EQ(AdjustScanMode(volume, ScanMode::kDeletedFiles), ScanMode::kDeepScan);
  EXPECT_EQ(AdjustScanMode(volume, ScanMode::kFormatted), ScanMode::kFormatted);
}

}  // namespace
}  // namespace solvane
