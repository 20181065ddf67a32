// Which key or certificate the main window's commands act on, and the PIN change messages.
#include <QTreeWidget>

#include "app/key_choice.h"
#include "keys/change_pin_thread.h"
#include "gui_test_support.h"

namespace qx::test {
namespace {

using app::ChooseCertItem;
using app::ChooseKeyItem;

// A tree as the main window builds it: keys given by the number of children each has (-1: a key whose
// children are the placeholder alone).
struct Tree {
  explicit Tree(std::vector<int> keys) {
    root = new QTreeWidgetItem(&widget, QStringList(QStringLiteral("证书管理")));
    for (int n : keys) {
      auto* k = new QTreeWidgetItem(root, QStringList(QStringLiteral("USB Key")));
      k->setData(0, app::kContextRole, QVariant::fromValue(std::make_shared<CKeyContext>()));
      if (n < 0) {
        new QTreeWidgetItem(k, QStringList(QStringLiteral("无证书")));
        continue;
      }
      for (int i = 0; i < n; ++i) new QTreeWidgetItem(k, QStringList(QStringLiteral("cert %1").arg(i)));
    }
  }
  // "": nothing; "root"; "k<i>": key i; "k<i>c<j>": child j of key i.
  QTreeWidgetItem* Item(const std::string& name) {
    if (name.empty()) return nullptr;
    if (name == "root") return root;
    int key = name[1] - '0';
    QTreeWidgetItem* k = root->child(key);
    return name.size() > 2 ? k->child(name[3] - '0') : k;
  }
  void Select(const std::string& name) {
    widget.clearSelection();
    if (QTreeWidgetItem* i = Item(name)) i->setSelected(true);
  }
  QTreeWidget widget;
  QTreeWidgetItem* root;
};

struct ChoiceCase {
  const char* what;
  std::vector<int> keys;
  std::string selected;
  std::string expected;  // "" when the customer is asked to choose first
};

TEST(KeyChoice, FollowsTheSelectionUnlessOneKeyIsPresent) {
  const ChoiceCase cases[] = {
      {"one key, nothing selected", {2}, "", "k0"},
      {"one key, its certificate selected", {2}, "k0c1", "k0"},
      {"one key without certificate, root selected", {-1}, "root", "k0"},
      {"two keys, nothing selected", {1, 1}, "", ""},
      {"two keys, a certificate selected", {1, 2}, "k1c0", ""},
      {"two keys, the root selected", {1, 1}, "root", ""},
      {"two keys, the second key selected", {1, 2}, "k1", "k1"},
      {"two keys, a key without children selected stands for the root", {1, 0}, "k1", "root"},
      {"no key, root selected", {}, "root", ""},
  };
  for (const ChoiceCase& c : cases) {
    Tree t(c.keys);
    t.Select(c.selected);
    EXPECT_EQ(ChooseKeyItem(t.widget), t.Item(c.expected)) << c.what;
  }
}

TEST(CertificateChoice, TakesTheOnlyItemOfOneKeyElseTheSelectedCertificate) {
  const ChoiceCase cases[] = {
      {"one key with one certificate, nothing selected", {1}, "", "k0c0"},
      {"one key with its placeholder, nothing selected", {-1}, "", "k0c0"},
      {"one key with one certificate, the key selected", {1}, "k0", "k0c0"},
      {"one key with two certificates, nothing selected", {2}, "", ""},
      {"one key with two certificates, the second selected", {2}, "k0c1", "k0c1"},
      {"one key with two certificates, the key selected", {2}, "k0", ""},
      {"two keys, a certificate of the second selected", {1, 1}, "k1c0", "k1c0"},
      {"two keys, the root selected", {1, 1}, "root", ""},
      {"two keys, nothing selected", {1, 1}, "", ""},
  };
  for (const ChoiceCase& c : cases) {
    Tree t(c.keys);
    t.Select(c.selected);
    EXPECT_EQ(ChooseCertItem(t.widget), t.Item(c.expected)) << c.what;
  }
}

TEST(ChangePinMessage, NamesTheOutcomeAndTheTriesLeft) {
  struct Case {
    Status status;
    uint32_t tries;
    const char* message;
  } cases[] = {
      {kOk, 0, "修改PIN码成功，请牢记您的PIN码"},
      {kScardCancelledByUser, 0, "修改PIN码已取消"},
      {kScardInvalidChv, 1, "原密码不正确，修改PIN码失败，您只可以再尝试[1]次，若失败USB KEY将被锁定"},
      {kScardInvalidChv, 2, "原密码不正确，修改PIN码失败，您还可以尝试[2]次"},
      {kScardInvalidChv, 5, "原密码不正确，修改PIN码失败，您还可以尝试[5]次"},
      {kScardInvalidChv, 0, "原密码不正确，修改PIN码失败，USB KEY被锁定，请联系发卡行"},
      {kScardChvBlocked, 0, "原密码不正确，修改PIN码失败，USB KEY被锁定，请联系发卡行"},
      {kScardUnexpected, 0, "USB KEY被移除、密码锁定或未知异常，操作未能完成"},
      {kScardTimeout, 0, "修改USB KEY密码失败"},
      {kScardCommError, 3, "修改USB KEY密码失败"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ChangePinMessage(c.status, c.tries), c.message)
        << std::hex << c.status << " tries " << c.tries;
}

}  // namespace
}  // namespace qx::test
