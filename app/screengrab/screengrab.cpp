// Writes a picture of the whole X screen, so that scripts/run can show the manager's real window
// under Xvfb: qx_screengrab FILE.png
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(argc == 2 ? stdout : stderr, "Usage: qx_screengrab FILE.png\nWrites a picture of the whole screen.\n");
    return argc == 2 ? 0 : 2;
  }
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr || !screen->grabWindow(0).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "qx_screengrab: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
