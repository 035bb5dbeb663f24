/*
 * Edits a file filter through a dialog. The constructor spreads the filter's form (keywords, a
 * size range in KB, and created and modified date ranges) over the edit fields. Form gathers the
 * fields back over a copy of the original form. accept converts that form into a filter and closes
 * the dialog only when the conversion reports no problem; otherwise it stays open with the reason.
 * The size labels follow each size field as it is typed.
 */
#include "dialogs/searchdlg.h"

#include <QDateEdit>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/qtfrontend.h"
#include "dialogs/uitext.h"

namespace solvane {

namespace {

QDate ToQDate(const FormDate& date) {
  const QDate d(date.year, date.month, date.day);
  // A stored date that QDate rejects, such as month 13 or an all-zero date, shows as 1980-01-01.
  return d.isValid() ? d : QDate(1980, 1, 1);
}

FormDate FromQDate(const QDate& date) { return {date.year(), date.month(), date.day()}; }

QDateEdit* NewDateEdit(const char* name, const FormDate& date) {
  auto* edit = new QDateEdit(ToQDate(date));
  edit->setObjectName(QString::fromLatin1(name));
  edit->setCalendarPopup(true);
  edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  edit->setMinimumDate(QDate(1980, 1, 1));
  // Dates the user can pick are limited to 1980-01-01 through 2107-12-31.
  edit->setMaximumDate(QDate(2107, 12, 31));
  return edit;
}

}  // namespace

CSearchDlg::CSearchDlg(QWidget* parent, const FileFilter& filter) : QDialog(parent), filter_(filter) {
  setObjectName(QStringLiteral("searchDialog"));
  setWindowTitle(UiText("FileSearchSet"));
  // The fields start from the form of the filter passed in.
  const FilterForm form = FormOfFilter(filter);
  auto* layout = new QVBoxLayout(this);
  // The Chinese window keeps the dialog's own sentence; others their text.
  layout->addWidget(new QLabel(ChineseUi() ? QStringLiteral("请输入文件名关键字(多个关键字用分号隔开)：")
                                           : UiText("InputNameKey") + QStringLiteral(":")));
  keywords_ = new QLineEdit(FromU16(form.keywords));
  keywords_->setObjectName(QStringLiteral("searchKeywordEdit"));
  keywords_->setMinimumWidth(360);
  layout->addWidget(keywords_);

  auto* grid = new QGridLayout;
  int row = 0;
  grid->addWidget(new QLabel(UiText("FileBigSize") + QStringLiteral(" (KB)")), row, 0);
  minSize_ = new QLineEdit(FromU16(form.minSizeKb));
  minSize_->setObjectName(QStringLiteral("searchMinSizeEdit"));
  maxSize_ = new QLineEdit(FromU16(form.maxSizeKb));
  maxSize_->setObjectName(QStringLiteral("searchMaxSizeEdit"));
  grid->addWidget(minSize_, row, 1);
  grid->addWidget(new QLabel(QStringLiteral("-")), row, 2);
  grid->addWidget(maxSize_, row, 3);
  ++row;
  minLabel_ = new QLabel;
  minLabel_->setObjectName(QStringLiteral("searchMinSizeLabel"));
  maxLabel_ = new QLabel;
  maxLabel_->setObjectName(QStringLiteral("searchMaxSizeLabel"));
  grid->addWidget(minLabel_, row, 1);
  grid->addWidget(maxLabel_, row, 3);
  ++row;
  createdFrom_ = NewDateEdit("searchCreatedFrom", form.createdFrom);
  createdTo_ = NewDateEdit("searchCreatedTo", form.createdTo);
  grid->addWidget(new QLabel(UiText("CreateBigTime")), row, 0);
  grid->addWidget(createdFrom_, row, 1);
  grid->addWidget(new QLabel(QStringLiteral("-")), row, 2);
  grid->addWidget(createdTo_, row, 3);
  ++row;
  modifiedFrom_ = NewDateEdit("searchModifiedFrom", form.modifiedFrom);
  modifiedTo_ = NewDateEdit("searchModifiedTo", form.modifiedTo);
  grid->addWidget(new QLabel(UiText("FixBigTime")), row, 0);
  grid->addWidget(modifiedFrom_, row, 1);
  grid->addWidget(new QLabel(QStringLiteral("-")), row, 2);
  grid->addWidget(modifiedTo_, row, 3);
  layout->addLayout(grid);

  auto* buttons = new QDialogButtonBox;
  QPushButton* ok = buttons->addButton(UiText("OK"), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("searchOkButton"));
  ok->setDefault(true);
  buttons->addButton(UiText("Cancel"), QDialogButtonBox::RejectRole)
      ->setObjectName(QStringLiteral("searchCancelButton"));
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &CSearchDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // Each size label is redrawn on every edit, and once below so the initial values are labelled
  // too.
  connect(minSize_, &QLineEdit::textChanged, this, [this] { ShowSizeLabel(minSize_, minLabel_); });
  connect(maxSize_, &QLineEdit::textChanged, this, [this] { ShowSizeLabel(maxSize_, maxLabel_); });
  ShowSizeLabel(minSize_, minLabel_);
  ShowSizeLabel(maxSize_, maxLabel_);
  keywords_->setFocus();
}

void CSearchDlg::ShowSizeLabel(QLineEdit* edit, QLabel* label) {
  u32 kb = 0;
  // The label stays blank whenever ParseSizeKb rejects the text.
  label->setText(ParseSizeKb(ToU16(edit->text()), kb) ? QString::fromStdString(SizeKbLabel(kb)) : QString());
}

FilterForm CSearchDlg::Form() const {
  // Starts from the stored filter's form, so any form fields this dialog does not edit keep their
  // values. Size texts are trimmed, but keywords are passed as typed.
  FilterForm form = FormOfFilter(filter_);
  form.keywords = ToU16(keywords_->text());
  form.minSizeKb = ToU16(minSize_->text().trimmed());
  form.maxSizeKb = ToU16(maxSize_->text().trimmed());
  form.createdFrom = FromQDate(createdFrom_->date());
  form.createdTo = FromQDate(createdTo_->date());
  form.modifiedFrom = FromQDate(modifiedFrom_->date());
  form.modifiedTo = FromQDate(modifiedTo_->date());
  return form;
}

void CSearchDlg::accept() {
  FileFilter chosen = filter_;
  // FilterFromForm returns the key of a problem text, or null on success. It works on a copy, so a
  // refused form leaves filter_ unchanged and the dialog open.
  if (const char* problem = FilterFromForm(Form(), chosen)) {
    ShowInfo(this, UiText(problem));
    return;
  }
  filter_ = std::move(chosen);
  QDialog::accept();
}

}  // namespace solvane
