#include "app/key_choice.h"

#include <QTreeWidget>

namespace qx::app {
namespace {

QTreeWidgetItem* Selected(QTreeWidget& tree) {
  const QList<QTreeWidgetItem*> sel = tree.selectedItems();
  return sel.isEmpty() ? nullptr : sel.front();
}

}  // namespace

std::shared_ptr<CKeyContext> ItemContext(const QTreeWidgetItem* item) {
  if (item == nullptr) return nullptr;
  return item->data(0, kContextRole).value<std::shared_ptr<CKeyContext>>();
}

QTreeWidgetItem* ChooseKeyItem(QTreeWidget& tree) {
  QTreeWidgetItem* root = tree.topLevelItem(0);
  if (root != nullptr && root->childCount() == 1) return root->child(0);
  QTreeWidgetItem* sel = Selected(tree);
  if (sel == nullptr || root == nullptr || sel->parent() != root) return nullptr;
  // A key item without children stands for the root, which carries no key.
  if (sel->childCount() == 0) return root;
  return sel;
}

QTreeWidgetItem* ChooseCertItem(QTreeWidget& tree) {
  QTreeWidgetItem* root = tree.topLevelItem(0);
  if (root != nullptr && root->childCount() == 1) {
    int below = 0;
    for (int i = 0; i < root->childCount(); ++i) below += root->child(i)->childCount();
    if (below == 1) return root->child(0)->child(0);
  }
  QTreeWidgetItem* sel = Selected(tree);
  if (sel == nullptr || sel == root || sel->parent() == nullptr || sel->parent() == root) return nullptr;
  return sel;
}

QString ChangePinMessage(Status status, uint32_t triesLeft) {
  switch (status) {
    case kOk:
      return QStringLiteral("修改PIN码成功，请牢记您的PIN码");
    case kScardCancelledByUser:
      return QStringLiteral("修改PIN码已取消");
    case kScardInvalidChv:
      if (triesLeft == 1)
        return QStringLiteral("原密码不正确，修改PIN码失败，您只可以再尝试[%1]次，若失败USB KEY将被锁定").arg(triesLeft);
      if (triesLeft >= 2) return QStringLiteral("原密码不正确，修改PIN码失败，您还可以尝试[%1]次").arg(triesLeft);
      return QStringLiteral("原密码不正确，修改PIN码失败，USB KEY被锁定，请联系发卡行");
    case kScardChvBlocked:
      return QStringLiteral("原密码不正确，修改PIN码失败，USB KEY被锁定，请联系发卡行");
    case kScardUnexpected:
      return QStringLiteral("USB KEY被移除、密码锁定或未知异常，操作未能完成");
    default:
      return QStringLiteral("修改USB KEY密码失败");
  }
}

}  // namespace qx::app
