// The results page: the progress panel of the running scan above the tree
// of found volumes, folders and files with their check boxes, the count of
// checked files, and the back and recover buttons.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;
class QTreeView;

namespace solvane {

class CFoundTreeModel;
class CScanProgressDlg;
class VolumeList;

class CViduzDlg : public QWidget {
  Q_OBJECT
 public:
  // Page states.
  enum State { kRunning = 0, kScanning = 1, kStopped = 2, kFinished = 3 };

  CViduzDlg(VolumeList& list, QWidget* parent = nullptr);

  void SetState(State state);
  State PageState() const { return state_; }
  CScanProgressDlg* Progress() const { return progress_; }
  CFoundTreeModel* Model() const { return model_; }
  QTreeView* Tree() const { return tree_; }
  // Shows what the catalogue holds now.
  void Reload();

 Q_SIGNALS:
  void back();
  void recover();
  // The file-search and by-path buttons.
  void search();
  void showPaths();

 private:
  void UpdateChecked();

  State state_ = kFinished;
  CScanProgressDlg* progress_;
  CFoundTreeModel* model_;
  QTreeView* tree_;
  QLabel* checked_;
  QPushButton* recover_;
  QPushButton* back_;
  QPushButton* search_;
  QPushButton* paths_;
};

}  // namespace solvane
