#include "app/text_wrap.h"

#include <QRegularExpression>
#include <vector>

namespace qx::app {

const QStringList& WholeWords() {
  static const QStringList words = QString::fromUtf8(
      "使用 网银 证书 信息 全部 删除 无法 正常 如果 确定 重置 完成 前往 柜面 办理 恢复 安全 须知 正确 "
      "认清 网站 访问 泰沃银行 网上银行 认准 网址 避免 误入 假冒 妥善 保管 为了 不要 随意 交给 他人 同时 "
      "设置 定期 更换 用毕 拔出 交易 及时 计算机 建议 安装 杀毒 软件 病毒 防火墙 升级 查杀 电脑 保证 "
      "账户 资金 键盘 修改 请您 输入 按下 确认 取消 切换 大小写 字母 数字 输入法 功能 屏幕 显示 内容 "
      "查看 滚动 上下 箭头 出厂 默认 说明书 随附 提示 程序 异常 失败 成功 选择 需要 操作 设备 名称 "
      "不能 为空 是否 继续 现有 初始化 重新 拔插 错误 次数 超限 锁定 联系 发卡行 机会 核对 原密码 "
      "尝试 移除 未知 未能 牢记 文件 有误 识别 忽略 其余 照常 读取 启动 密钥 本程序 管理 工具 用户 "
      "PIN码 KEY名称").split(QLatin1Char(' '));
  return words;
}

QList<std::pair<int, int>> WholeSpans(const QString& text) {
  QList<std::pair<int, int>> spans;
  for (const QString& w : WholeWords())
    for (qsizetype at = text.indexOf(w); at >= 0; at = text.indexOf(w, at + 1))
      spans.append({static_cast<int>(at), static_cast<int>(at + w.size())});
  // An address runs to the first blank or non-ASCII character (the Chinese comma after it).
  static const QRegularExpression address(QStringLiteral("(?:https?://|www\\.)[\\x21-\\x7e]+"));
  for (auto it = address.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    spans.append({static_cast<int>(m.capturedStart()), static_cast<int>(m.capturedEnd())});
  }
  return spans;
}

QString KeepWordsWhole(const QString& text) {
  std::vector<bool> joinBefore(static_cast<size_t>(text.size()) + 1, false);
  for (const auto& [start, end] : WholeSpans(text))
    for (int i = start + 1; i < end; ++i) joinBefore[static_cast<size_t>(i)] = true;
  QString out;
  out.reserve(text.size() * 2);
  for (qsizetype i = 0; i < text.size(); ++i) {
    // Never inside a surrogate pair.
    if (joinBefore[static_cast<size_t>(i)] && !text.at(i).isLowSurrogate()) out += kWordJoiner;
    out += text.at(i);
  }
  return out;
}

QString WithoutJoiners(QString text) { return text.remove(kWordJoiner); }

}  // namespace qx::app
