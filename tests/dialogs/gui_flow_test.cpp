// The desktop program walked through as a person would: clicks and keys on
// the real window's widgets under Xvfb. Choose a mode, load the demo disk
// image, scan, check everything found and recover it into a folder; the
// files must come back byte-identical and the image must not change. Also
// the imaging mode, a second copy of the program, and the Chinese window.
// With SOLVANE_SCREENSHOT_DIR set, every page is saved there as a PNG.
#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QWindow>

#include <array>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "app/gui/guistart.h"
#include "catalogue/volumelist.h"
#include "ckctrl/devicelistctrl.h"
#include "config/registry.h"
#include "config/softcfg.h"
#include "dialogs/bitmenudlg.h"
#include "dialogs/devseldlg.h"
#include "dialogs/scanprogressdlg.h"
#include "dialogs/solvanedlg.h"
#include "dialogs/viduzdlg.h"
#include "fixtures/fixture_paths.h"
#include "parsediskfile/scanparam.h"

namespace solvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Sha256OfFile(const fs::path& path) {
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
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    static const char* kDigits = "0123456789abcdef";
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

// Waits (serving events) until done() holds or the time is up.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 120s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QTest::qWait(20);
  }
  return true;
}

// The modal dialogs the walk-through expects, in order: each names the
// dialog (its object name) and what a person does in it. A timer looks for
// the window's modal dialog and acts when the next expected one is up;
// other modal dialogs (a progress dialog) are left to close by themselves.
class ModalScript : public QObject {
 public:
  struct Step {
    QString dialog;
    std::function<void(QWidget*)> act;
  };
  ModalScript() {
    timer_.setInterval(30);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    timer_.start();
  }
  void Expect(const QString& dialog, std::function<void(QWidget*)> act) { steps_.push_back({dialog, std::move(act)}); }
  // A message box answered with its button number; its text is kept.
  void Answer(int button) {
    Expect(QStringLiteral("messageBox"), [this, button](QWidget* box) {
      texts_.push_back(box->findChild<QWidget*>(QStringLiteral("qt_msgbox_label"))
                           ? box->findChild<QWidget*>(QStringLiteral("qt_msgbox_label"))->property("text").toString()
                           : QString());
      auto* b = box->findChild<QPushButton*>(QStringLiteral("msgButton%1").arg(button));
      ASSERT_NE(b, nullptr) << "no button " << button;
      QTest::mouseClick(b, Qt::LeftButton);
    });
  }
  bool Done() const { return steps_.empty() && busy_ == 0; }
  const std::vector<QString>& Texts() const { return texts_; }

 private:
  void Tick() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || steps_.empty() || busy_ != 0) return;
    if (modal->objectName() != steps_.front().dialog) return;
    Step step = std::move(steps_.front());
    steps_.pop_front();
    ++busy_;
    step.act(modal);
    --busy_;
  }
  QTimer timer_;
  std::deque<Step> steps_;
  std::vector<QString> texts_;
  int busy_ = 0;
};

class GuiFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("solvane-gui-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "state");
    fs::create_directories(dir / "program");
    fs::create_directories(dir / "out");
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  }
  void TearDown() override {
    gui.reset();
    fs::remove_all(dir);
  }

  // The program's folder with the built configuration, in language (EN or
  // CN), and the program started on it.
  void StartProgram(const std::string& language) {
    fs::copy_file(fs::path(SOLVANE_PROGRAM_DIR) / "Recovery.dat", dir / "program" / "Recovery.dat");
    std::ifstream in(fs::path(SOLVANE_PROGRAM_DIR) / "Base.dat");
    std::ofstream out(dir / "program" / "Base.dat");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("language=", 0) == 0) line = "language=" + language;
      out << line << "\n";
    }
    out.close();
    SetProgramFolder((dir / "program").string());
    language_ = language;
    gui = std::make_unique<CGuiApp>();
    // The first start asks about event reports: no.
    script.Answer(1);
    ASSERT_EQ(gui->Start(), -1);
    window = gui->Window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(WaitFor([this] { return script.Done(); }, 10s));
  }

  template <class T>
  T* Find(const char* name, QWidget* root = nullptr) {
    T* w = (root ? root : static_cast<QWidget*>(window))->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  void Click(const char* name) {
    auto* b = Find<QAbstractButton>(name);
    if (b == nullptr) return;
    ASSERT_TRUE(b->isEnabled()) << name;
    QTest::mouseClick(b, Qt::LeftButton);
  }

  void Shot(QWidget* w, const std::string& page) {
    const char* to = std::getenv("SOLVANE_SCREENSHOT_DIR");
    if (to == nullptr || *to == '\0') return;
    QTest::qWait(100);
    const std::string lang = language_ == "CN" ? "zh" : "en";
    w->grab().save(QString::fromStdString(std::string(to) + "/" + page + "-" + lang + ".png"));
  }

  // Mode menu: mark the mode and start; device page: type the image's path
  // and load it.
  void ChooseModeAndLoad(const char* modeButton, const std::string& image) {
    Shot(window, "1-modes");
    Click(modeButton);
    Click("startModeButton");
    auto* edit = Find<QLineEdit>("imagePathEdit");
    ASSERT_NE(edit, nullptr);
    QTest::mouseClick(edit, Qt::LeftButton);
    QTest::keyClicks(edit, QString::fromStdString(image));
    Click("loadImageButton");
    ASSERT_TRUE(window->Devices()->Selected().has_value());
    EXPECT_EQ(window->Devices()->Selected()->DevKind, DeviceKind::kImage);
  }

  // Starts the job on the chosen item and waits for the results.
  void ScanToResults() {
    script.Answer(0);  // "Scan ... now?" yes
    Click("deviceStartButton");
    ASSERT_TRUE(WaitFor([this] { return script.Done(); }, 10s));
    ASSERT_EQ(window->Results()->isVisible(), true);
    // Paused once it shows progress, for the picture; then on again.
    auto* pause = Find<QPushButton>("pauseButton");
    auto* bar = Find<QProgressBar>("progressBar");
    WaitFor([&] { return bar->value() > 0 || !pause->isEnabled(); }, 30s);
    if (pause->isEnabled()) {
      QTest::mouseClick(pause, Qt::LeftButton);
      QTest::qWait(300);
      Shot(window, "3-scanning");
      if (pause->isEnabled()) QTest::mouseClick(pause, Qt::LeftButton);
    } else {
      Shot(window, "3-scanning");
    }
    ASSERT_TRUE(WaitFor([this] {
      auto* recover = window->findChild<QPushButton*>(QStringLiteral("recoverButton"));
      return recover->isEnabled() && window->Results()->Tree()->model()->rowCount() > 0 &&
             !window->Results()->Progress()->isVisible();
    }));
  }

  // Checks every volume with the space bar and recovers into out.
  void CheckAllAndRecover(const fs::path& out) {
    QTreeView* tree = window->Results()->Tree();
    QAbstractItemModel* model = tree->model();
    tree->setFocus();
    for (int row = 0; row < model->rowCount(); ++row) {
      const QModelIndex index = model->index(row, 0);
      QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(index).center());
      QTest::keyClick(tree, Qt::Key_Space);
      EXPECT_EQ(model->index(row, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked) << "row " << row;
    }
    Shot(window, "4-results");
    fs::create_directories(out);
    script.Expect(QStringLiteral("saveDialog"), [this, out](QWidget* dlg) {
      auto* edit = dlg->findChild<QLineEdit*>(QStringLiteral("saveFolderEdit"));
      ASSERT_NE(edit, nullptr);
      edit->selectAll();
      QTest::keyClick(edit, Qt::Key_Delete);
      QTest::keyClicks(edit, QString::fromStdString(out.string()));
      Shot(dlg, "5-save");
      QTest::mouseClick(dlg->findChild<QPushButton*>(QStringLiteral("saveOkButton")), Qt::LeftButton);
    });
    script.Answer(0);  // the summary: OK
    Click("recoverButton");
    ASSERT_TRUE(WaitFor([this] { return script.Done(); }));
  }

  // Every file of the image's manifest named in names came back whole
  // somewhere below out.
  void ExpectRecovered(const fs::path& out, const std::set<std::string>& names) {
    std::set<std::string> sums;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      if (e.is_regular_file()) sums.insert(Sha256OfFile(e.path()));
    }
    const fixtures::Manifest m = fixtures::ReadManifest("demo_disk");
    int checked = 0;
    for (const auto& f : m.files) {
      const std::string name = fs::path(f.path).filename().string();
      if (names.count(name) == 0) continue;
      ++checked;
      EXPECT_EQ(sums.count(f.sha256), 1u) << f.path << " did not come back whole";
    }
    EXPECT_EQ(checked, static_cast<int>(names.size()));
  }

  static int RegularFiles(const fs::path& out) {
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(out)) files += e.is_regular_file() ? 1 : 0;
    return files;
  }

  // The labels of the results tree's top-level rows.
  std::vector<QString> TopRows() {
    std::vector<QString> rows;
    QAbstractItemModel* model = window->Results()->Tree()->model();
    for (int row = 0; row < model->rowCount(); ++row) rows.push_back(model->index(row, 0).data().toString());
    return rows;
  }

  void CloseProgram() {
    script.Answer(0);  // "Do you really want to quit?" exit
    window->close();
    ASSERT_TRUE(WaitFor([this] { return script.Done(); }, 10s));
    EXPECT_FALSE(window->isVisible());
  }

  fs::path dir;
  std::string language_ = "EN";
  ModalScript script;
  std::unique_ptr<CGuiApp> gui;
  CSolvaneDlg* window = nullptr;
};

TEST_F(GuiFlow, DeepScanFindsAndRecoversTheDemoFiles) {
  SOLVANE_FIXTURE_IMAGE(image, "demo_disk");
  const std::string before = Sha256OfFile(image);
  ASSERT_NO_FATAL_FAILURE(StartProgram("EN"));
  ASSERT_NO_FATAL_FAILURE(ChooseModeAndLoad("modeDeepScan", image));
  Shot(window, "2-devices");
  ASSERT_NO_FATAL_FAILURE(ScanToResults());
  ASSERT_NO_FATAL_FAILURE(CheckAllAndRecover(dir / "out"));
  ExpectRecovered(dir / "out", {"notes.txt", "IMG_0001.JPG"});
  ASSERT_NO_FATAL_FAILURE(CloseProgram());
  EXPECT_EQ(Sha256OfFile(image), before);
}

TEST_F(GuiFlow, DeletedFilesModeRecoversTheVolume) {
  SOLVANE_FIXTURE_IMAGE(image, "demo_disk");
  const std::string before = Sha256OfFile(image);
  ASSERT_NO_FATAL_FAILURE(StartProgram("EN"));
  ASSERT_NO_FATAL_FAILURE(ChooseModeAndLoad("modeDeletedFiles", image));
  // The FAT32 volume after the image, chosen with the keyboard.
  CDeviceListCtrl* list = window->Devices()->List();
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Right);
  ASSERT_TRUE(window->Devices()->Selected().has_value());
  EXPECT_EQ(window->Devices()->Selected()->FsKind, FileSystemKind::kFat32);
  ASSERT_NO_FATAL_FAILURE(ScanToResults());
  EXPECT_EQ(window->Mode(), ScanMode::kDeletedFiles);
  // Only the deleted files of the volume are shown, and the deleted photo,
  // which the free-space scan also finds by its content, only once.
  ASSERT_NO_FATAL_FAILURE(CheckAllAndRecover(dir / "out"));
  ExpectRecovered(dir / "out", {"IMG_0001.JPG"});
  EXPECT_EQ(RegularFiles(dir / "out"), 1) << "the live note or a second copy of the photo came back";
  ASSERT_NO_FATAL_FAILURE(CloseProgram());
  EXPECT_EQ(Sha256OfFile(image), before);
}

TEST_F(GuiFlow, SearchShowsAndRecoversOnlyTheMatchingFiles) {
  SOLVANE_FIXTURE_IMAGE(image, "demo_disk");
  ASSERT_NO_FATAL_FAILURE(StartProgram("EN"));
  ASSERT_NO_FATAL_FAILURE(ChooseModeAndLoad("modeDeepScan", image));
  ASSERT_NO_FATAL_FAILURE(ScanToResults());
  // The path view: the volume's normal files and its deleted files apart.
  const std::vector<QString> all = TopRows();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const QString& r) { return r.contains(QStringLiteral("Existing files")); }),
            1)
      << all.size();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const QString& r) { return r.contains(QStringLiteral("Deleted files")); }),
            1)
      << all.size();

  // A search that finds nothing says so and leaves the tree as it was.
  const auto search = [this](const QString& keywords, const QString& maxKb, bool shoot) {
    script.Expect(QStringLiteral("searchDialog"), [this, keywords, maxKb, shoot](QWidget* dlg) {
      auto* edit = dlg->findChild<QLineEdit*>(QStringLiteral("searchKeywordEdit"));
      auto* max = dlg->findChild<QLineEdit*>(QStringLiteral("searchMaxSizeEdit"));
      ASSERT_NE(edit, nullptr);
      ASSERT_NE(max, nullptr);
      QTest::keyClicks(edit, keywords);
      max->selectAll();
      QTest::keyClick(max, Qt::Key_Delete);
      QTest::keyClicks(max, maxKb);
      if (shoot) Shot(dlg, "7-search");
      QTest::mouseClick(dlg->findChild<QPushButton*>(QStringLiteral("searchOkButton")), Qt::LeftButton);
    });
  };
  search(QStringLiteral("holiday"), QStringLiteral("100"), false);
  script.Answer(0);  // "No filter": OK
  Click("searchButton");
  ASSERT_TRUE(WaitFor([this] { return script.Done(); }, 10s));
  EXPECT_EQ(TopRows(), all);

  // A size below the smallest is refused in the dialog, which stays open
  // until it is given a good one.
  script.Expect(QStringLiteral("searchDialog"), [this](QWidget* dlg) {
    auto* min = dlg->findChild<QLineEdit*>(QStringLiteral("searchMinSizeEdit"));
    auto* max = dlg->findChild<QLineEdit*>(QStringLiteral("searchMaxSizeEdit"));
    min->selectAll();
    QTest::keyClicks(min, QStringLiteral("20"));
    max->selectAll();
    QTest::keyClicks(max, QStringLiteral("10"));
    // The refusal is a message box over the dialog: clicked once this step
    // is over, so that the script can answer it.
    QPushButton* ok = dlg->findChild<QPushButton*>(QStringLiteral("searchOkButton"));
    QTimer::singleShot(0, ok, [ok] { QTest::mouseClick(ok, Qt::LeftButton); });
  });
  script.Answer(0);  // "The largest size is below the smallest size."
  script.Expect(QStringLiteral("searchDialog"), [](QWidget* dlg) {
    QTest::mouseClick(dlg->findChild<QPushButton*>(QStringLiteral("searchCancelButton")), Qt::LeftButton);
  });
  Click("searchButton");
  ASSERT_TRUE(WaitFor([this] { return script.Done(); }, 10s));
  ASSERT_GE(script.Texts().size(), 2u);
  EXPECT_EQ(script.Texts().back(), QStringLiteral("The largest size is below the smallest size."));

  // The note by a part of its name: only the volume that holds it shows,
  // and recovering everything shown brings back the note alone.
  search(QStringLiteral("NOTES"), QStringLiteral("1024"), true);
  Click("searchButton");
  ASSERT_TRUE(WaitFor([this] { return script.Done(); }, 10s));
  const std::vector<QString> found = TopRows();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].contains(QStringLiteral("Existing files"))) << found[0].toStdString();
  ASSERT_NO_FATAL_FAILURE(CheckAllAndRecover(dir / "out"));
  ExpectRecovered(dir / "out", {"notes.txt"});
  EXPECT_EQ(RegularFiles(dir / "out"), 1);

  // Back to every file.
  Click("pathViewButton");
  EXPECT_EQ(TopRows(), all);
  ASSERT_NO_FATAL_FAILURE(CloseProgram());
}

TEST_F(GuiFlow, ImagingModeCopiesTheDiskAndOffersToScanIt) {
  SOLVANE_FIXTURE_IMAGE(image, "demo_disk");
  const std::string before = Sha256OfFile(image);
  ASSERT_NO_FATAL_FAILURE(StartProgram("EN"));
  ASSERT_NO_FATAL_FAILURE(ChooseModeAndLoad("modeImaging", image));
  const fs::path folder = dir / "out";
  script.Answer(0);  // "Copy the chosen device into an image file now?" OK
  script.Expect(QStringLiteral("imageParamDialog"), [this, folder](QWidget* dlg) {
    auto* edit = dlg->findChild<QLineEdit*>(QStringLiteral("imageFolderEdit"));
    ASSERT_NE(edit, nullptr);
    QTest::keyClicks(edit, QString::fromStdString(folder.string()));
    Shot(dlg, "6-imaging");
    QTest::mouseClick(dlg->findChild<QPushButton*>(QStringLiteral("imageOkButton")), Qt::LeftButton);
  });
  script.Answer(0);  // "Imaging finished ... Scan the image file now?" yes
  Click("deviceStartButton");
  ASSERT_TRUE(WaitFor([this] { return script.Done(); }));
  EXPECT_NE(script.Texts().back().indexOf(QStringLiteral("Disk.img")), -1);
  EXPECT_EQ(Sha256OfFile(folder / "Disk.img"), before);
  EXPECT_EQ(Sha256OfFile(image), before);
  std::ifstream map(folder / "Disk.map");
  std::stringstream mapText;
  mapText << map.rdbuf();
  EXPECT_NE(mapText.str().find("  +\n"), std::string::npos);
  EXPECT_EQ(mapText.str().find("  -\n"), std::string::npos);
  // Back on the device page with the new image chosen, in the deep-scan mode.
  ASSERT_TRUE(window->Devices()->isVisible());
  ASSERT_TRUE(window->Devices()->Selected().has_value());
  EXPECT_EQ(window->Devices()->Selected()->DevicePath, (folder / "Disk.img").string());
  EXPECT_EQ(window->Mode(), ScanMode::kDeepScan);
  ASSERT_NO_FATAL_FAILURE(CloseProgram());
}

TEST_F(GuiFlow, ASecondCopyRaisesTheFirstAndEnds) {
  ASSERT_NO_FATAL_FAILURE(StartProgram("EN"));
  // The answer to the event-report question is kept; the run is marked.
  EXPECT_EQ(ReadAppRegValue(kRegJoinImproveSoft), std::optional<std::u16string>(u"0"));
  EXPECT_EQ(ReadAppRegValue(kRegRunInfo), std::optional<std::u16string>(u"1"));
  // The real program, with the same settings folder as this copy.
  QProcess second;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  second.setProcessEnvironment(env);
  second.start(QStringLiteral(SOLVANE_GUI_PATH), {});
  ASSERT_TRUE(WaitFor([&] { return second.state() == QProcess::NotRunning; }, 30s));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
  EXPECT_TRUE(WaitFor([this] { return window->RaiseCount() == 1; }, 10s));
  ASSERT_NO_FATAL_FAILURE(CloseProgram());
  // A normal end lowers the marker again.
  gui->Finish();
  EXPECT_EQ(ReadAppRegValue(kRegRunInfo), std::optional<std::u16string>(u"0"));
}

// Runs a command; its standard output, or nothing when it fails.
std::optional<std::string> RunCommand(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
  return p.readAllStandardOutput().trimmed().toStdString();
}

// A loop device attached while the device page shows comes into the panel
// through the kernel's uevent, once per volume, a double click on its volume
// scans it, and detaching it takes it away again. Needs root and free loop
// devices; skipped without them.
TEST_F(GuiFlow, LoopDeviceComesIsScannedAndGoes) {
  SOLVANE_FIXTURE_IMAGE(image, "demo_disk");
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  if (!RunCommand(QStringLiteral("losetup"), {QStringLiteral("-f")})) GTEST_SKIP() << "no free loop device";
  const std::string before = Sha256OfFile(image);
  ASSERT_NO_FATAL_FAILURE(StartProgram("EN"));
  Click("modeDeepScan");
  Click("startModeButton");
  CDeviceListCtrl* panel = window->Devices()->List();
  const int refreshes = window->Devices()->HotplugRefreshes();

  // Attached read-only: the image stays as it is.
  const std::optional<std::string> dev =
      RunCommand(QStringLiteral("losetup"),
                 {QStringLiteral("-f"), QStringLiteral("--show"), QStringLiteral("-r"), QString::fromStdString(image)});
  if (!dev || dev->empty()) {
    ASSERT_NO_FATAL_FAILURE(CloseProgram());
    GTEST_SKIP() << "losetup could not attach the image";
  }
  struct Detach {
    std::string dev;
    bool attached = true;
    ~Detach() {
      if (attached) RunCommand(QStringLiteral("losetup"), {QStringLiteral("-d"), QString::fromStdString(dev)});
    }
  } detach{*dev};
  const auto volumeKeys = [&] {
    std::vector<std::string> keys;
    for (CCtrlTile* t : panel->Root().VisibleTiles()) {
      if (t->key.rfind(*dev + ">", 0) == 0 || t->key.rfind(*dev + "<", 0) == 0) keys.push_back(t->key);
    }
    return keys;
  };
  ASSERT_TRUE(WaitFor([&] { return !volumeKeys().empty(); }, 5s)) << *dev << " did not come";
  EXPECT_GT(window->Devices()->HotplugRefreshes(), refreshes);
  // Every tile once.
  std::set<std::string> keys;
  int tiles = 0;
  for (CCtrlTile* t : panel->Root().VisibleTiles()) {
    if (dynamic_cast<CCtrlBtnInfo*>(t) != nullptr) continue;
    keys.insert(t->key);
    ++tiles;
  }
  EXPECT_EQ(static_cast<int>(keys.size()), tiles);
  // The FAT32 volume of the disk, with its label and size.
  std::string fatKey;
  for (CCtrlTile* t : panel->Root().VisibleTiles()) {
    if (t->record && t->record->DevicePath == *dev && t->record->FsKind == FileSystemKind::kFat32) fatKey = t->key;
  }
  ASSERT_FALSE(fatKey.empty());
  Shot(window, "10-loop-device");

  // A double click scans it.
  ASSERT_TRUE(panel->SelectKey(fatKey));
  script.Answer(0);  // "Scan ... now?" yes
  QTest::mouseDClick(panel, Qt::LeftButton, {}, panel->TileRect(fatKey).center());
  ASSERT_TRUE(WaitFor([this] { return script.Done(); }, 10s));
  ASSERT_TRUE(window->Results()->isVisible());
  ASSERT_TRUE(WaitFor([this] {
    auto* recover = window->findChild<QPushButton*>(QStringLiteral("recoverButton"));
    return recover->isEnabled() && window->Results()->Tree()->model()->rowCount() > 0 &&
           !window->Results()->Progress()->isVisible();
  }));
  Click("resultsBackButton");
  ASSERT_TRUE(window->Devices()->isVisible());

  // Detached: gone from the panel.
  ASSERT_TRUE(RunCommand(QStringLiteral("losetup"), {QStringLiteral("-d"), QString::fromStdString(*dev)}));
  detach.attached = false;
  EXPECT_TRUE(WaitFor([&] { return volumeKeys().empty(); }, 5s)) << *dev << " did not go";
  ASSERT_NO_FATAL_FAILURE(CloseProgram());
  EXPECT_EQ(Sha256OfFile(image), before);
}

TEST_F(GuiFlow, ChineseWindowWalksTheSameWay) {
  SOLVANE_FIXTURE_IMAGE(image, "demo_disk");
  const std::string before = Sha256OfFile(image);
  ASSERT_NO_FATAL_FAILURE(StartProgram("CN"));
  EXPECT_EQ(Find<QAbstractButton>("modeDeepScan")->text(), QStringLiteral("深度恢复"));
  EXPECT_EQ(Find<QAbstractButton>("startModeButton")->text(), QStringLiteral("开始恢复"));
  ASSERT_NO_FATAL_FAILURE(ChooseModeAndLoad("modeDeepScan", image));
  Shot(window, "2-devices");
  ASSERT_NO_FATAL_FAILURE(ScanToResults());
  ASSERT_NO_FATAL_FAILURE(CheckAllAndRecover(dir / "out"));
  ExpectRecovered(dir / "out", {"notes.txt", "IMG_0001.JPG"});
  // Back to the menu and on to the imaging mode's dialog, then cancelled.
  Click("resultsBackButton");
  Click("deviceBackButton");
  Click("modeImaging");
  EXPECT_EQ(Find<QAbstractButton>("startModeButton")->text(), QStringLiteral("开始镜像"));
  Click("startModeButton");
  ASSERT_TRUE(window->Devices()->Selected().has_value());
  script.Answer(0);
  script.Expect(QStringLiteral("imageParamDialog"), [this](QWidget* dlg) {
    Shot(dlg, "6-imaging");
    QTest::mouseClick(dlg->findChild<QPushButton*>(QStringLiteral("imageCancelButton")), Qt::LeftButton);
  });
  Click("deviceStartButton");
  ASSERT_TRUE(WaitFor([this] { return script.Done(); }, 10s));
  ASSERT_NO_FATAL_FAILURE(CloseProgram());
  EXPECT_EQ(Sha256OfFile(image), before);
}

}  // namespace
}  // namespace solvane

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
