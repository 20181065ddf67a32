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

QTreeWidgetItem* FindKeyItem(QTreeWidget& tree, const CKeyContext* ctx) {
  QTreeWidgetItem* root = tree.topLevelItem(0);
  if (root == nullptr || ctx == nullptr) return nullptr;
  for (int i = 0; i < root->childCount(); ++i)
    if (ItemContext(root->child(i)).get() == ctx) return root->child(i);
  return nullptr;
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

}  // namespace qx::app
