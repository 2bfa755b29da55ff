/*
 * Builds the compression dialog from the page and button tables and keeps it in step with a
 * TkelCompressOptions model. Each user action (a radio click, a PNG quality choice, a quality spin
 * change) goes to the model first. Refresh then rewrites the shown page, every button's enabled
 * and checked state and both quality controls from the model. A store is made fresh from the
 * factory for reading in SetupCompression and for writing on OK. While a TFormFileCompressScript
 * lives, ShowModal runs its script instead of a modal loop.
 */
#include "ui/UFileCompress.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "image/kelImage.h"
#include "ui/uWindowServices.h"

namespace {

// The innermost living script; each script keeps the one it displaced in Previous_.
TFormFileCompressScript* gScript = nullptr;

}  // namespace

TFormFileCompress::TFormFileCompress(QWidget* Owner) : QDialog(Owner) { FormCreate(); }

TFormFileCompress::~TFormFileCompress() = default;

// Every page is built from the model's table; a page per format, shown without tabs, and one empty page
// for "no page".
void TFormFileCompress::FormCreate() {
  setObjectName(QStringLiteral("FormFileCompress"));
  setWindowTitle(QStringLiteral("Compress"));
  StoreFactory_ = [] { return std::make_unique<TkelRegistryCompressStore>(); };

  auto* main = new QVBoxLayout(this);
  pcCompress = new QStackedWidget(this);
  pcCompress->setObjectName(QStringLiteral("pcCompress"));
  main->addWidget(pcCompress);

  const auto& buttons = CompressButtons();
  // Buttons_ is indexed like the button table, so the index a radio sends is the model's own
  // button index.
  Buttons_.assign(buttons.size(), nullptr);
  for (int p = 0; p < kCompressPageCount; ++p) {
    const auto page = static_cast<TkelCompressPage>(p);
    const TkelCompressPageInfo& info = CompressPageInfo(page);
    auto* sheet = new QWidget(pcCompress);
    sheet->setObjectName(QString::fromLatin1(info.Name));
    sheet->setWindowTitle(QString::fromLatin1(info.Caption));
    auto* sheetLayout = new QVBoxLayout(sheet);

    // Collects this page's buttons of the given group in table order, then orders them by Row.
    auto addGroup = [&](const char* name, const char* caption, int group) {
      auto* box = new QGroupBox(QString::fromLatin1(caption), sheet);
      box->setObjectName(QString::fromLatin1(name));
      auto* boxLayout = new QVBoxLayout(box);
      std::vector<size_t> members;
      for (size_t i = 0; i < buttons.size(); ++i)
        if (buttons[i].Page == page && static_cast<int>(buttons[i].Group) == group) members.push_back(i);
      std::sort(members.begin(), members.end(), [&](size_t a, size_t b) { return buttons[a].Row < buttons[b].Row; });
      for (size_t i : members) {
        auto* radio = new QRadioButton(QString::fromLatin1(buttons[i].Caption), box);
        radio->setObjectName(QString::fromLatin1(buttons[i].Name));
        // The model keeps each group exclusive; Qt's own exclusivity would refuse the "none checked"
        // state some pages start in.
        radio->setAutoExclusive(false);
        // The captured index is the button's position in the table, not its position in the group.
        const int index = static_cast<int>(i);
        connect(radio, &QRadioButton::clicked, this,
                GuardedHandler(this, [this, index](bool) { rbSelectCompressClick(index); }));
        boxLayout->addWidget(radio);
        Buttons_[i] = radio;
      }
      return box;
    };

    auto* group = addGroup(info.GroupName, info.GroupCaption, info.Group);
    sheetLayout->addWidget(group);
    // Only the GIF page carries a second group, for interlacing.
    if (p == CPG_GIF) sheetLayout->addWidget(addGroup("gbGIFInterlacing", "Interlacing", CGR_GIFINTERLACING));

    if (p == CPG_JPEG) {
      auto* row = new QHBoxLayout;
      auto* label = new QLabel(QStringLiteral("Quality:"), group);
      label->setObjectName(QStringLiteral("lJPEGQuality"));
      seQuality = new QSpinBox(group);
      seQuality->setObjectName(QStringLiteral("seQuality"));
      seQuality->setRange(1, 100);
      seQuality->setValue(100);
      label->setBuddy(seQuality);
      row->addWidget(label);
      row->addWidget(seQuality);
      row->addStretch(1);
      // The group's layout is the QVBoxLayout made in addGroup, which makes this cast hold.
      static_cast<QVBoxLayout*>(group->layout())->addLayout(row);
      connect(seQuality, &QSpinBox::valueChanged, this, GuardedHandler(this, [this](int) { seQualityChange(); }));
    }
    if (p == CPG_PNG) {
      auto* row = new QHBoxLayout;
      auto* label = new QLabel(QStringLiteral("Quality:"), group);
      label->setObjectName(QStringLiteral("lPNGQuality"));
      cbPNGQuality = new QComboBox(group);
      cbPNGQuality->setObjectName(QStringLiteral("cbPNGQuality"));
      for (const char* name : kPngQualityNames) cbPNGQuality->addItem(QString::fromLatin1(name));
      // No item is selected until Refresh applies the model's PNG quality item.
      cbPNGQuality->setCurrentIndex(-1);
      label->setBuddy(cbPNGQuality);
      row->addWidget(label);
      row->addWidget(cbPNGQuality);
      row->addStretch(1);
      static_cast<QVBoxLayout*>(group->layout())->addLayout(row);
      // A choice made from code is not the user's; only the user's changes the quality.
      connect(cbPNGQuality, &QComboBox::activated, this,
              GuardedHandler(this, [this](int item) { cbPNGQualityChange(item); }));
    }
    sheetLayout->addStretch(1);
    pcCompress->addWidget(sheet);
    // Pages_[p] is page p; the empty page added below sits at index kCompressPageCount.
    Pages_.push_back(sheet);
  }
  auto* empty = new QWidget(pcCompress);
  empty->setObjectName(QStringLiteral("tsNone"));
  pcCompress->addWidget(empty);

  MakeOkCancelButtons(this, btnOK, btnCancel);
  main->addLayout(OkCancelRow(btnOK, btnCancel));
  connect(btnOK, &QPushButton::clicked, this, GuardedHandler(this, [this](bool) { btnOKClick(); }));
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

  // Refresh uses seQuality and cbPNGQuality, so it can run only after the loop has built the JPEG
  // and PNG pages.
  Refresh();
}

// No Refresh here; the caller's later SetupCompression refreshes the window.
void TFormFileCompress::SetCompression(uint8_t Value) { Options_.SetCompression(Value); }

void TFormFileCompress::SetInterlaced(bool Value) { Options_.SetInterlaced(Value); }

void TFormFileCompress::SetQuality(int Value) {
  // The model keeps the value within its range; Refresh shows the result in the spin.
  Options_.SetQuality(Value);
  Refresh();
}

bool TFormFileCompress::SetupCompression(TkelImage* Image, TkelFileFormat Format) {
  std::optional<TkelImageFormat> imageFormat;
  // Without an image the format stays empty and the model gets no colour format.
  if (Image) imageFormat = Image->GetImageFormat();
  const auto store = MakeStore();
  Options_.SetupCompression(imageFormat, Format, *store);
  Refresh();
  // A read error arrives only through ErrorMessage; the window is still prepared and true is
  // returned.
  if (!Options_.ErrorMessage().empty()) ShowError(this, QString::fromStdString(Options_.ErrorMessage()));
  return true;
}

int TFormFileCompress::ShowModal() {
  if (TFormFileCompressScript* script = gScript) {
    ++script->Runs;
    // Rejected is set first, so a script that hides the window without pressing a button yields
    // Rejected.
    setResult(Rejected);
    show();
    const bool ok = script->Script_(*this);
    // Still open: the script's answer presses OK, which runs btnOKClick and writes the store, or
    // Cancel, which rejects.
    if (isVisible()) (ok ? btnOK : btnCancel)->click();
    return result();
  }
  return exec();
}

void TFormFileCompress::SetStoreFactory(std::function<std::unique_ptr<TkelCompressStore>()> Factory) {
  StoreFactory_ = std::move(Factory);
}

std::unique_ptr<TkelCompressStore> TFormFileCompress::MakeStore() const { return StoreFactory_(); }

QRadioButton* TFormFileCompress::Button(const char* Name) const {
  const int index = CompressButtonIndex(Name);
  // An unknown name gives null.
  return index < 0 ? nullptr : Buttons_[static_cast<size_t>(index)];
}

void TFormFileCompress::rbSelectCompressClick(int Index) {
  Options_.ClickButton(Index);
  Refresh();
}

void TFormFileCompress::seQualityChange() {
  // Refresh sets the spin, which emits valueChanged; this flag stops that echo from reaching the
  // model as a user change.
  if (Refreshing_) return;
  Options_.QualitySpinChanged(seQuality->value());
}

void TFormFileCompress::cbPNGQualityChange(int Item) {
  Options_.PngQualityChosen(Item);
  Refresh();
}

// The window closes with OK even when the choice could not be kept; the caller still gets the values.
void TFormFileCompress::btnOKClick() {
  const auto store = MakeStore();
  // A failed write is shown, but the window still closes with Accepted.
  if (!Options_.WriteValues(*store)) ShowError(this, QString::fromStdString(Options_.ErrorMessage()));
  accept();
}

void TFormFileCompress::Refresh() {
  Refreshing_ = true;
  const TkelCompressPage page = Options_.Page();
  // CPG_NONE maps to the empty page after the format pages.
  pcCompress->setCurrentIndex(page == CPG_NONE ? kCompressPageCount : page);
  for (size_t i = 0; i < Buttons_.size(); ++i) {
    Buttons_[i]->setEnabled(Options_.Enabled(static_cast<int>(i)));
    Buttons_[i]->setChecked(Options_.Checked(static_cast<int>(i)));
  }
  seQuality->setValue(Options_.QualitySpinValue());
  // An item of -1 from the model clears the list's selection.
  cbPNGQuality->setCurrentIndex(Options_.PngQualityItem());
  Refreshing_ = false;
}

TFormFileCompressScript::TFormFileCompressScript(std::function<bool(TFormFileCompress&)> Script)
    : Script_(std::move(Script)), Previous_(gScript) {
  // The newest script wins; its destructor puts the previous one back, so scripts must end in
  // reverse order of creation.
  gScript = this;
}

TFormFileCompressScript::~TFormFileCompressScript() { gScript = Previous_; }
