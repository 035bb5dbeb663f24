/*
 * Tests VolumeList, the slot table that holds the listed volumes and answers lookups by slot key
 * or view key. The fixture finishes one small tree into slot 3 with two listeners attached, then
 * clears their notices so each test sees only its own. The tests cover slot limits and reset, the
 * view hooks, rejected lookups, hidden and filtered records, child lists and paths, check
 * propagation with its tallies, content state, renaming, and view nodes that resolve to volume
 * records. They also check that notices reach every listener except the one that sent the change.
 */
#include "catalogue/volumelist.h"

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "catalogue/record_builder.h"

namespace solvane {
namespace {

using test::AddFile;
using test::AddFolder;
using test::kLiveFile;
using test::NewVolume;
using test::Record;

using Notice = std::tuple<CatalogueNotice, u32, u32>;

// Keeps every notice in arrival order, so the tests can compare the exact sequence.
class RecordingListener : public CatalogueListener {
 public:
  void OnCatalogueNotice(CatalogueNotice notice, u32 key, u32 id) override { notices.emplace_back(notice, key, id); }
  std::vector<Notice> notices;
};

// A listed volume:  5 / A (6) / { f1 (7, 10 B), B (8) / { f2 (9, 20 B), f3 (10, 30 B) } }
//                   5 / f4 (11, 40 B)
class VolumeListTest : public ::testing::Test {
 protected:
  // With no custom hooks, the reset gives the three skeleton slots, so this volume becomes slot 3.
  void SetUp() override {
    list.ResetVolumeList();
    PartInfo volume = NewVolume();
    volume.VolumeLabel = u"DATA";
    a = AddFolder(volume, 5, u"A");
    f1 = AddFile(volume, a, u"f1", 10);
    b = AddFolder(volume, a, u"B");
    f2 = AddFile(volume, b, u"f2", 20);
    f3 = AddFile(volume, b, u"f3", 30);
    f4 = AddFile(volume, 5, u"f4", 40);
    // Links the parent and child records before the volume is finished into the list.
    LinkFileTree(volume, false);
    list.AddListener(first);
    list.AddListener(second);
    // Listeners are added before finishing, and the notices this sends are cleared just below.
    ASSERT_TRUE(FinishFileTree(volume, list, true));
    slot = list.SlotCount() - 1;
    first->notices.clear();
    second->notices.clear();
  }
  // Dereferences the lookup without a null check, so it is only used on records that are visible.
  u32 State(u32 id) { return list.GetFileRecord(slot, id, false)->CheckState(); }

  VolumeList list;
  std::shared_ptr<RecordingListener> first = std::make_shared<RecordingListener>();
  std::shared_ptr<RecordingListener> second = std::make_shared<RecordingListener>();
  u32 slot = 0;
  u32 a = 0, f1 = 0, b = 0, f2 = 0, f3 = 0, f4 = 0;
};

TEST_F(VolumeListTest, ResetBuildsThreeSkeletonSlotsAndAddVolumeAppends) {
  EXPECT_EQ(slot, 3u);
  EXPECT_EQ(list.FilterMarker(), kFilterReset);
  const std::u16string label(list.GetFileRecord(slot, 5, false)->name.view());
  // The root label starts with the number, the volume label and a space, and then carries the file
  // count, 4 here.
  EXPECT_EQ(label.substr(0, 8), u"00 DATA ");
  EXPECT_NE(label.find(u"(4 "), std::u16string::npos) << "file count in the label";

  auto listener = std::make_shared<RecordingListener>();
  list.AddListener(listener);
  PartInfo another = NewVolume();
  AddFile(another, 5, u"x", 1);
  EXPECT_TRUE(list.AddVolume(another, true));
  // The added notice carries the new slot, 4, and id 0.
  EXPECT_EQ(listener->notices, (std::vector<Notice>{{CatalogueNotice::kVolumeAdded, 4, 0}}));

  while (list.SlotCount() < kMaxVolumeSlots) ASSERT_TRUE(list.AddVolume(another, false));
  // Once kMaxVolumeSlots slots are filled, AddVolume refuses and the count stays at the limit.
  EXPECT_FALSE(list.AddVolume(another, true));
  EXPECT_EQ(list.SlotCount(), kMaxVolumeSlots);

  // After the reset only the skeletons are left, so lookups into the old slot 3 fail.
  list.ResetVolumeList();
  EXPECT_EQ(list.SlotCount(), 3u);
  EXPECT_EQ(list.GetFileRecord(slot, 5, false), nullptr);
}

TEST_F(VolumeListTest, HooksFillTheViewsAndLabelTheRoot) {
  std::vector<u32> filled;
  list.SetViewHooks({.initViews = [](VolumeList& l) { l.SetViewsEnabled(true); },
                     .addVolumeToViews = [&](VolumeList&, u32 s) { filled.push_back(s); },
                     .rootLabel = [](VolumeList&, u32 s) { return u"volume " + std::u16string(1, u'0' + s); }});
  list.ResetVolumeList();
  // A custom initViews replaces the default skeleton building, so the list starts with no slots at
  // all.
  EXPECT_EQ(list.SlotCount(), 0u);  // the hook builds the skeletons itself
  PartInfo volume = NewVolume();
  AddFile(volume, 5, u"x", 1);
  // The first three volumes fill slots 0 to 2, which count as skeletons, so they get no label and
  // are not added to the views.
  list.AddVolume(volume, false);  // slots 0-2 are skeletons: no label, no views
  list.AddVolume(volume, false);
  list.AddVolume(volume, false);
  list.AddVolume(volume, false);
  PartInfo carved;
  PrepareCarvedVolume(carved);
  EXPECT_EQ(carved.FileTable->nextId, kCarvedFirstFreeId);
  list.AddVolume(carved, false);
  // Only slot 3 was added to the views; the carved volume in slot 4 was not.
  EXPECT_EQ(filled, std::vector<u32>{3});
  EXPECT_EQ(list.GetFileRecord(3, 5, false)->name.view(), u"volume 3");
}

TEST_F(VolumeListTest, LookupsRejectBadKeysIdsHiddenAndFilteredRecords) {
  EXPECT_NE(list.GetFileRecord(slot, f1, false), nullptr);
  // A slot past the last one gives null.
  EXPECT_EQ(list.GetFileRecord(slot + 1, f1, false), nullptr);
  // View 3 and key 0x30000 are both keys the list does not serve, so they give null.
  EXPECT_EQ(list.GetFileRecord(ViewKey(3), 5, false), nullptr);
  EXPECT_EQ(list.GetFileRecord(0x30000, 5, false), nullptr);
  EXPECT_EQ(list.GetFileRecord(slot, 0, false), nullptr);
  EXPECT_EQ(list.GetFileRecord(slot, 999999, false), nullptr);
  // The true flag asks for a record that has children, so a plain file is refused and folder B is
  // returned.
  EXPECT_EQ(list.GetFileRecord(slot, f1, true), nullptr);  // no children
  EXPECT_NE(list.GetFileRecord(slot, b, true), nullptr);

  // A hidden record cannot be looked up and is left out of child lists.
  list.GetFileRecord(slot, f2, false)->flags |= kFlagHidden;
  EXPECT_EQ(list.GetFileRecord(slot, f2, false), nullptr);
  std::vector<u32> children;
  ASSERT_TRUE(list.ListChildren(slot, b, false, children));
  EXPECT_EQ(children, std::vector<u32>{f3});

  list.GetFileRecord(slot, f3, false)->flags |= kFlagFilterMatch;
  list.SetFilterMarker(kFilterInForce);
  EXPECT_EQ(list.GetFileRecord(slot, f1, false), nullptr);
  // While the filter is in force, only records with kFlagFilterMatch are visible. Folder B has no
  // flag of its own, so it is hidden even though f3 under it matches.
  EXPECT_EQ(list.GetFileRecord(slot, b, false), nullptr);
  EXPECT_NE(list.GetFileRecord(slot, f3, false), nullptr);
  list.SetFilterMarker(0);
  EXPECT_NE(list.GetFileRecord(slot, f1, false), nullptr);
}

TEST_F(VolumeListTest, ChildrenSubfoldersAndPaths) {
  std::vector<u32> children;
  // Children come in the order they were added; passing true for the folder flag keeps only
  // folders.
  ASSERT_TRUE(list.ListChildren(slot, 5, false, children));
  EXPECT_EQ(children, (std::vector<u32>{a, f4}));
  ASSERT_TRUE(list.ListChildren(slot, 5, true, children));
  EXPECT_EQ(children, std::vector<u32>{a});
  EXPECT_TRUE(list.HasSubfolders(slot, 5));
  EXPECT_TRUE(list.HasSubfolders(slot, a));
  EXPECT_FALSE(list.HasSubfolders(slot, b));

  std::vector<u32> path;
  // The path runs from the record up to the root, inclusive.
  ASSERT_TRUE(list.GetPathIds(slot, f2, path));
  EXPECT_EQ(path, (std::vector<u32>{f2, b, a, 5}));
  // A parent loop or a missing step fails instead of hanging.
  list.GetFileRecord(slot, a, false)->parentId = b;
  EXPECT_FALSE(list.GetPathIds(slot, f2, path));
  EXPECT_TRUE(path.empty());
  list.GetFileRecord(slot, a, false)->parentId = 777;
  EXPECT_FALSE(list.GetPathIds(slot, f2, path));
}

TEST_F(VolumeListTest, ToggleCheckPropagatesDownAndUp) {
  // Checking a file marks it fully checked and marks every ancestor partly checked. The sender is
  // left out of the notices; the others get them.
  list.ToggleCheck(first.get(), slot, f2);
  EXPECT_EQ(State(f2), kCheckAll);
  EXPECT_EQ(State(b), kCheckPart);
  EXPECT_EQ(State(a), kCheckPart);
  EXPECT_EQ(State(5), kCheckPart);
  EXPECT_TRUE(first->notices.empty());  // the sender is not told
  EXPECT_EQ(second->notices, (std::vector<Notice>{{CatalogueNotice::kCheckChanged, slot, f2}}));

  // A partly checked folder becomes checked with everything below it.
  list.ToggleCheck(nullptr, slot, a);
  for (u32 id : {a, f1, b, f2, f3}) EXPECT_EQ(State(id), kCheckAll) << id;
  EXPECT_EQ(State(5), kCheckPart);
  list.ToggleCheck(nullptr, slot, f4);
  EXPECT_EQ(State(5), kCheckAll);

  // Unchecking one file makes every ancestor partly checked up to the root.
  list.ToggleCheck(nullptr, slot, f3);
  EXPECT_EQ(State(f3), kCheckNone);
  for (u32 id : {b, a, 5u}) EXPECT_EQ(State(id), kCheckPart) << id;
  // The checked files are f1, f2 and f4: 3 files and 10 + 20 + 40 = 70 bytes. CountFiles counts
  // every file, whether checked or not.
  EXPECT_EQ(list.CountChecked(slot, 5), (FileTally{3, 70}));
  EXPECT_EQ(list.CountChecked(slot, b), (FileTally{1, 20}));
  EXPECT_EQ(list.CountFiles(slot, 5), (FileTally{4, 100}));
  EXPECT_EQ(list.CountFiles(slot, f4), (FileTally{1, 40}));
  // CheckedVolumes lists every slot that holds at least one checked record.
  EXPECT_EQ(list.CheckedVolumes(), std::vector<u32>{slot});

  // The first toggle checks the partly checked root fully, and the second clears the whole tree.
  list.ToggleCheck(nullptr, slot, 5);
  list.ToggleCheck(nullptr, slot, 5);
  EXPECT_EQ(list.CountChecked(slot, 5), (FileTally{0, 0}));
  EXPECT_TRUE(list.CheckedVolumes().empty());
}

TEST_F(VolumeListTest, ToggleCheckEndsOnAParentLoop) {
  // A parent loop must not stop the toggle from ending or from checking the file itself.
  list.GetFileRecord(slot, a, false)->parentId = b;  // A <-> B
  list.ToggleCheck(nullptr, slot, f2);
  EXPECT_EQ(State(f2), kCheckAll);
}

TEST_F(VolumeListTest, RecomputeChecksBottomUp) {
  list.GetFileRecord(slot, f1, false)->SetCheckState(kCheckAll);
  list.GetFileRecord(slot, f2, false)->SetCheckState(kCheckAll);
  list.GetFileRecord(slot, f3, false)->SetCheckState(kCheckAll);
  // After the recompute, folders with all files checked are marked full. The root is partly
  // checked because f4 stays unchecked.
  list.RecomputeChecks(-1);
  EXPECT_EQ(State(b), kCheckAll);
  EXPECT_EQ(State(a), kCheckAll);
  EXPECT_EQ(State(5), kCheckPart);
}

TEST_F(VolumeListTest, ContentStateOpenFolderAndRename) {
  // The state sits in the content bits shifted left by 7: state 1 is 0x0080 and state 3 is 0x0180.
  // Only the change to state 3 sends a notice.
  list.SetContentState(slot, f1, 1);
  EXPECT_EQ(list.GetFileRecord(slot, f1, false)->flags & kFlagContentMask, 0x0080);
  EXPECT_TRUE(first->notices.empty());
  list.SetContentState(slot, f1, 3);
  EXPECT_EQ(list.GetFileRecord(slot, f1, false)->flags & kFlagContentMask, 0x0180);
  EXPECT_EQ(first->notices, (std::vector<Notice>{{CatalogueNotice::kContentChecked, slot, f1}}));

  first->notices.clear();
  // OpenFolder sends kShowFolder only for a folder in a valid slot.
  list.OpenFolder(slot, f1);     // a file: nothing
  list.OpenFolder(slot + 5, b);  // a bad key: nothing
  list.OpenFolder(slot, b);
  EXPECT_EQ(first->notices, (std::vector<Notice>{{CatalogueNotice::kShowFolder, slot, b}}));

  first->notices.clear();
  // An empty name or an unknown id is refused, and no notice is sent.
  EXPECT_FALSE(list.RenameFileRecord(slot, f1, u""));
  EXPECT_FALSE(list.RenameFileRecord(slot, 999, u"x"));
  EXPECT_TRUE(first->notices.empty());
  EXPECT_TRUE(list.RenameFileRecord(slot, f1, u"renamed.txt"));
  EXPECT_EQ(list.GetFileRecord(slot, f1, false)->name.view(), u"renamed.txt");
  EXPECT_EQ(first->notices, (std::vector<Notice>{{CatalogueNotice::kRenamed, slot, f1}}));
}

TEST_F(VolumeListTest, GoneListenersAreSkipped) {
  // Destroying a listener object must not break delivery to the others. After RemoveListener, the
  // listener gets nothing more.
  second.reset();
  list.OpenFolder(slot, b);
  EXPECT_EQ(first->notices.size(), 1u);
  list.RemoveListener(first.get());
  list.OpenFolder(slot, b);
  EXPECT_EQ(first->notices.size(), 1u);
}

TEST_F(VolumeListTest, ViewKeysResolveThroughNodes) {
  // A tiny type view: root 5, one type folder node 67 pointing at a skeleton
  // folder of slot 0, two file nodes pointing at records of the volume.
  ViewTable& view = *list.View(0);
  // Makes a skeleton folder with id 67 in slot 0 for the type node to point at.
  AddFolder(*list.Slot(0), 5, u"mov", false, 67);
  VirtualNode root;
  root.id = 5;
  // The view root is its own parent.
  root.parentId = 5;
  root.volumeSlot = 0;
  root.recordId = 5;
  ASSERT_EQ(AddViewNode(view, std::move(root)), 5u);
  // Raising nextId makes the file nodes get ids starting at kCarvedFirstFreeId.
  view.nextId = std::max(view.nextId, kCarvedFirstFreeId);
  VirtualNode type;
  type.id = 67;
  type.parentId = 5;
  // volumeSlot is left at its default and recordId names the folder 67 made in slot 0; AddViewNode
  // keeps an id given to it.
  type.recordId = 67;
  ASSERT_EQ(AddViewNode(view, std::move(type)), 67u);
  u32 nodeIds[2] = {};
  const u32 targets[2] = {f1, f2};
  for (int i = 0; i < 2; ++i) {
    VirtualNode node;
    node.parentId = 67;
    node.volumeSlot = slot;
    node.recordId = targets[i];
    // With no id given, AddViewNode hands out the table's next free id and returns it.
    nodeIds[i] = AddViewNode(view, std::move(node));
  }
  EXPECT_EQ(nodeIds[0], kCarvedFirstFreeId);

  const u32 key = ViewKey(0);
  // A view lookup resolves a node to the very record stored in the volume slot.
  EXPECT_EQ(list.GetFileRecord(key, nodeIds[1], false), list.GetFileRecord(slot, f2, false));
  EXPECT_NE(list.GetFileRecord(key, 67, true), nullptr);
  std::vector<u32> children;
  ASSERT_TRUE(list.ListChildren(key, 67, false, children));
  EXPECT_EQ(children, (std::vector<u32>{nodeIds[0], nodeIds[1]}));
  // Counting from the view root sums the two file nodes: 10 + 20 = 30 bytes.
  EXPECT_EQ(list.CountFiles(key, 5), (FileTally{2, 30}));

  // Checking the type node checks the volume records its file nodes point at, and f3 is left
  // untouched.
  list.ToggleCheck(nullptr, key, 67);
  EXPECT_EQ(State(f1), kCheckAll);
  EXPECT_EQ(State(f2), kCheckAll);
  EXPECT_EQ(State(f3), kCheckNone);
  // Unchecking one file node leaves the type node and the view root partly checked.
  list.ToggleCheck(nullptr, key, nodeIds[0]);
  EXPECT_EQ(list.GetFileRecord(key, 67, false)->CheckState(), kCheckPart);
  EXPECT_EQ(list.GetFileRecord(key, 5, false)->CheckState(), kCheckPart);

  std::vector<u32> path;
  ASSERT_TRUE(list.GetPathIds(key, nodeIds[1], path));
  EXPECT_EQ(path, (std::vector<u32>{nodeIds[1], 67, 5}));
  // A node whose record is gone is gone too.
  ReleaseFileRecord(*list.GetFileRecord(slot, f1, false));
  EXPECT_EQ(list.GetFileRecord(key, nodeIds[0], false), nullptr);
}

}  // namespace
}  // namespace solvane
