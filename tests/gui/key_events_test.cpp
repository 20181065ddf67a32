// The PIN change on the keypad from the main window, keys coming and going, and the certificate
// viewer's description of a key's certificate.
#include <QPushButton>
#include <QTreeWidget>

#include "app/cert_view_dlg.h"
#include "app/key_choice.h"
#include "app/key_input_dlg.h"
#include "app/manager_dlg.h"
#include "app/qt_ui.h"
#include "keys/key_list.h"
#include "keys/key_operations.h"
#include "gui_test_support.h"
#include "platform/certstore.h"
#include "presence/cert_registration.h"

namespace qx::test {
namespace {

using app::Button;
using app::DialogHook;

UsbEvtInfo KeyEvent(const std::u16string& vendor = u"0925", const std::u16string& product = u"1234") {
  UsbEvtInfo e;
  e.strVendorId = vendor;
  e.strProductId = product;
  e.strEnumerator = u"HID";
  return e;
}

using KeyEventsTest = GuiTest;

// How many certificates the user's stores hold.
size_t StoredCertificates() {
  std::vector<certstore::Certificate> certs;
  auto db = certstore::Database::Open();
  EXPECT_TRUE(db && db->List("", certs));
  return certs.size();
}

TEST_F(KeyEventsTest, ChangePinThreadShowsTheOutcomeAndGivesTheButtonsBack) {
  struct Case {
    const char* what;
    std::vector<std::string> typed;
    const char* message;
  } cases[] = {
      {"changed", {std::string(kEmuPin) + "#11223344"}, "修改PIN码成功，请牢记您的PIN码"},
      {"cancelled on the keypad", {""}, "修改PIN码已取消"},
      {"wrong old PIN", {"99999999#11223344"}, "原密码不正确，修改PIN码失败，您还可以尝试[5]次"},
  };
  for (const Case& c : cases) {
    DialogHook::Reset();
    EmuKeyEnv env;
    for (const std::string& t : c.typed) env.Type(t);
    auto services = std::make_shared<CKeyServices>();
    CKeyList keys(CKeyList::BuildingWith(services));
    AddKeyAside(keys, env.path());
    app::QXUKeyManagerDlg dlg(keys, ManagerSettings{});
    app::QtUi ui(&dlg);
    ScopedUi install(*services, &ui);
    dlg.RebuildKeyTree();
    DialogHook::SetNextAnswer(Button::kOk);
    dlg.Button(app::kButtonChangePin)->click();  // the only key: nothing needs to be selected
    dlg.WaitForWorkers();
    ASSERT_EQ(ShownTexts().size(), 1u) << c.what;
    EXPECT_EQ(ShownTexts()[0], QString::fromUtf8(c.message)) << c.what;
    EXPECT_TRUE(dlg.Button(app::kButtonRename)->isEnabled()) << c.what;
    QCoreApplication::processEvents();
    EXPECT_TRUE(app::OpenPromptWindows().empty()) << c.what;
  }
}

// Records the prompt modes on their way to the windows.
class RecordingUi : public app::QtUi {
 public:
  using app::QtUi::QtUi;
  uint64_t OpenPrompt(int mode, const Requester& who) override {
    modes.push_back(mode);
    return app::QtUi::OpenPrompt(mode, who);
  }
  std::vector<int> modes;
};

TEST_F(KeyEventsTest, KeyWithTheFactoryPinIsMadeToChangeItAtStart) {
  EmuKeyEnv env(true);
  env.Type(FactoryPin() + "#" + kEmuPin);
  auto services = std::make_shared<CKeyServices>();
  CKeyList keys(CKeyList::BuildingWith(services));
  app::QXUKeyManagerDlg dlg(keys, ManagerSettings{});
  RecordingUi ui(&dlg);
  ScopedUi install(*services, &ui);
  DialogHook::SetNextAnswer(Button::kOk);
  dlg.InitialScan();
  Settle(dlg);
  dlg.WaitForWorkers();
  EXPECT_EQ(ui.modes, std::vector<int>{kPromptChangeFactoryPin});
  QTreeWidgetItem* key = Child(dlg.Tree()->topLevelItem(0), 0);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->childCount(), 3);
  ASSERT_EQ(ShownTexts().size(), 1u);
  EXPECT_EQ(ShownTexts()[0], QStringLiteral("修改PIN码成功，请牢记您的PIN码"));
  uint8_t info0 = 0, tries = 0, changed = 0;
  ASSERT_EQ(Aside([&] { return keyops::GetPinInfo(*keys.FirstEntry(), &info0, &tries, &changed); }), kOk);
  EXPECT_EQ(changed, 1);

  // A key whose PIN was changed already is left alone.
  DialogHook::Reset();
  EmuKeyEnv changedKey;
  auto otherServices = std::make_shared<CKeyServices>();
  CKeyList other(CKeyList::BuildingWith(otherServices));
  app::QXUKeyManagerDlg second(other, ManagerSettings{});
  RecordingUi secondUi(&second);
  ScopedUi secondInstall(*otherServices, &secondUi);
  second.InitialScan();
  Settle(second);
  second.WaitForWorkers();
  EXPECT_TRUE(secondUi.modes.empty());
  EXPECT_TRUE(DialogHook::Shown().empty());
}

TEST_F(KeyEventsTest, ArrivalAddsTheKeyAndRemovalOfTheLastEndsTheManager) {
  ScopedDataDir store;
  EmuKeyEnv env;
  env.Unplug();
  CKeyList keys;
  app::QXUKeyManagerDlg dlg(keys, ManagerSettings{});
  dlg.InitialScan();
  Settle(dlg);
  EXPECT_EQ(dlg.Tree()->topLevelItem(0)->childCount(), 0);

  env.Plug();
  dlg.Presence().OnDeviceArrival(KeyEvent(u"0925", u"9999"));  // another device: nothing changes
  Settle(dlg);
  EXPECT_EQ(keys.Count(), 0u);
  dlg.Presence().OnDeviceArrival(KeyEvent(u"0925", u"1234"));
  Settle(dlg);
  ASSERT_EQ(keys.Count(), 1u);
  QTreeWidgetItem* key = dlg.Tree()->topLevelItem(0)->child(0);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->childCount(), 3);
  std::u16string name = u"Salary Signature";
  // The rebuild registered the certificates; a second arrival event adds no second entry.
  dlg.Presence().OnDeviceArrival(KeyEvent(u"0925", u"1234"));
  Settle(dlg);
  EXPECT_EQ(keys.Count(), 1u);

  env.Unplug();
  dlg.Presence().OnDeviceRemoveComplete(KeyEvent(u"0925", u"1234"));
  Settle(dlg);
  EXPECT_EQ(keys.Count(), 0u);
  EXPECT_TRUE(dlg.QuitRequested());
  // Gone with the key: nothing of that name is left to delete.
  EXPECT_EQ(DeleteCertFromMyStore(name), -1);
}

TEST_F(KeyEventsTest, RemovalOfAnotherDeviceKeepsEverything) {
  ScopedDataDir store;
  EmuKeyEnv env;
  CKeyList keys;
  app::QXUKeyManagerDlg dlg(keys, ManagerSettings{});
  dlg.InitialScan();
  Settle(dlg);
  ASSERT_EQ(keys.Count(), 1u);
  dlg.Presence().OnDeviceRemoveComplete(KeyEvent(u"1111", u"2222"));
  Settle(dlg);
  EXPECT_EQ(keys.Count(), 1u);
  EXPECT_FALSE(dlg.QuitRequested());
  // The certificates stay registered while the key is there.
  EXPECT_EQ(DeleteCertFromMyStore(u"Salary Exchange"), 0);
}

// Quit removes the certificates before the loop ends; a rebuild or an arrival handled in between
// must not put them back.
TEST_F(KeyEventsTest, AfterQuitNeitherARebuildNorAnArrivalRegistersCertificates) {
  ScopedDataDir store;
  EmuKeyEnv env;
  CKeyList keys;
  app::QXUKeyManagerDlg dlg(keys, ManagerSettings{});
  dlg.InitialScan();
  Settle(dlg);
  auto stored = StoredCertificates;
  ASSERT_EQ(stored(), 3u);
  dlg.Quit();
  EXPECT_EQ(stored(), 0u);
  dlg.RebuildKeyTree();
  dlg.Presence().OnDeviceArrival(KeyEvent());
  Settle(dlg);
  EXPECT_EQ(keys.Count(), 1u);
  EXPECT_EQ(stored(), 0u);
}

// The window only draws what the key's context holds; the rebuild of the presence layer registers the
// certificates and then has the window draw.
TEST_F(KeyEventsTest, DrawingTheTreeRegistersNothingTheRebuildRegistersAndDraws) {
  ScopedDataDir store;
  EmuKeyEnv env;
  CKeyList keys;
  AddKeyAside(keys, env.path());
  app::QXUKeyManagerDlg dlg(keys, ManagerSettings{});
  dlg.DrawKeyTree();
  QTreeWidgetItem* key = Child(dlg.Tree()->topLevelItem(0), 0);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->childCount(), 3);
  EXPECT_EQ(StoredCertificates(), 0u);

  dlg.Tree()->clear();
  dlg.Presence().RebuildKeyTree();
  EXPECT_EQ(StoredCertificates(), 3u);
  key = Child(dlg.Tree()->topLevelItem(0), 0);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->childCount(), 3);
}

TEST_F(KeyEventsTest, CertificateDescriptionHasFingerprintsAndExtensions) {
  EmuKeyEnv env;
  std::shared_ptr<CKeyContext> ctx = Aside([&] { return CKeyContext::Build(env.path().c_str()); });
  uint8_t cert[kCertificateCacheSize];
  uint32_t len = 0;
  ASSERT_EQ(Aside([&] { return keyops::ReadCertificate(*ctx, "QXUKEY-RSA", kKeySpecSignature, cert, sizeof cert, &len); }),
            kOk);
  app::CertSummary s = app::DescribeCertificate(cert, len);
  ASSERT_TRUE(s.valid);
  EXPECT_EQ(s.issuedTo, QStringLiteral("Salary Signature"));
  EXPECT_EQ(s.issuedBy, QStringLiteral("QXUKey Emulator Test CA"));
  EXPECT_EQ(s.sha1.size(), 20 * 3 - 1);
  EXPECT_EQ(s.sha256.size(), 32 * 3 - 1);
  EXPECT_TRUE(s.validFrom.endsWith(QStringLiteral("UTC")));
  bool subjectKeyId = false;
  for (const app::CertField& f : s.details) subjectKeyId = subjectKeyId || f.name.contains(QStringLiteral("Key Identifier"));
  EXPECT_TRUE(subjectKeyId);

  EXPECT_FALSE(app::DescribeCertificate(cert, len / 2).valid);
  const uint8_t junk[] = {0x30, 0x82, 0xFF, 0xFF, 0x01};
  EXPECT_FALSE(app::DescribeCertificate(junk, sizeof junk).valid);
  EXPECT_FALSE(app::DescribeCertificate(nullptr, 0).valid);
}

}  // namespace
}  // namespace qx::test
