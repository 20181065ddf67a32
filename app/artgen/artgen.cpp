// Draws the manager's artwork into a folder: the banner, the program, tray and desktop icons, the
// warning sign and the two keypad prompt animations (168: typing on the keypad, 169: reading the
// screen).
#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>
#include <cstdio>
#include <string>
#include <vector>

#include "artgen/gif_writer.h"

namespace {

const QColor kBankBlue(0x1F, 0x5F, 0xA8);
const QColor kBankLight(0x8F, 0xC3, 0xEE);
const QColor kGold(0xE8, 0xB3, 0x2E);

// The bank's mark: a gold ring around a blue shield.
void DrawMark(QPainter& p, const QRectF& r) {
  p.setPen(Qt::NoPen);
  p.setBrush(kGold);
  p.drawEllipse(r);
  p.setBrush(Qt::white);
  p.drawEllipse(r.adjusted(r.width() * 0.1, r.height() * 0.1, -r.width() * 0.1, -r.height() * 0.1));
  QPainterPath shield;
  const double cx = r.center().x(), top = r.top() + r.height() * 0.22, w = r.width() * 0.5, h = r.height() * 0.58;
  shield.moveTo(cx - w / 2, top);
  shield.lineTo(cx + w / 2, top);
  shield.lineTo(cx + w / 2, top + h * 0.5);
  shield.quadTo(cx + w / 2, top + h * 0.85, cx, top + h);
  shield.quadTo(cx - w / 2, top + h * 0.85, cx - w / 2, top + h * 0.5);
  shield.closeSubpath();
  p.setBrush(kBankBlue);
  p.drawPath(shield);
}

// A key seen from above: body, screen and a keypad of 3 × 4 keys.
void DrawKey(QPainter& p, const QRectF& r, const QColor& body, const QColor& screen) {
  p.setPen(Qt::NoPen);
  p.setBrush(body);
  p.drawRoundedRect(r, r.width() * 0.15, r.width() * 0.15);
  p.setBrush(screen);
  p.drawRect(QRectF(r.left() + r.width() * 0.15, r.top() + r.height() * 0.1, r.width() * 0.7, r.height() * 0.25));
}

bool Save(const QImage& img, const std::string& dir, const std::string& name) {
  std::string path = dir + "/" + name;
  if (!img.save(QString::fromStdString(path), "PNG")) {
    std::fprintf(stderr, "qx_artgen: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

QImage Banner() {
  QImage img(378, 68, QImage::Format_ARGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 378, 68);
  g.setColorAt(0, kBankBlue);
  g.setColorAt(1, kBankLight);
  p.fillRect(img.rect(), g);
  p.setPen(QPen(QColor(255, 255, 255, 60), 2));
  for (int i = 0; i < 6; ++i) p.drawArc(QRectF(220 + i * 14, -40 + i * 6, 220, 150), 200 * 16, 90 * 16);
  DrawMark(p, QRectF(10, 8, 52, 52));
  return img;
}

QImage Icon(int size) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size;
  DrawKey(p, QRectF(s * 0.22, s * 0.04, s * 0.56, s * 0.92), kBankBlue, kBankLight);
  DrawMark(p, QRectF(s * 0.32, s * 0.46, s * 0.36, s * 0.36));
  return img;
}

QImage Warning(int size) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size;
  QPolygonF tri;
  tri << QPointF(s / 2, s * 0.06) << QPointF(s * 0.96, s * 0.92) << QPointF(s * 0.04, s * 0.92);
  p.setPen(QPen(QColor(0x8A, 0x6D, 0x00), s / 24));
  p.setBrush(QColor(0xFF, 0xD3, 0x2A));
  p.drawPolygon(tri);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  p.drawRoundedRect(QRectF(s * 0.45, s * 0.32, s * 0.1, s * 0.36), s * 0.04, s * 0.04);
  p.drawEllipse(QRectF(s * 0.44, s * 0.74, s * 0.12, s * 0.12));
  return img;
}

// Animation frames are drawn without smoothing in the palette's colours only, so every pixel maps to
// its palette entry exactly.
const std::vector<uint32_t> kPalette = {0xFFFFFF, 0x1F5FA8, 0x8FC3EE, 0xE8B32E, 0x20303C, 0xD8E4EE, 0x3C9A3C, 0xC83232};

std::vector<uint8_t> Indexed(const QImage& img) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(img.width()) * img.height());
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      uint32_t rgb = img.pixel(x, y) & 0xFFFFFF;
      uint8_t index = 0;
      for (size_t i = 0; i < kPalette.size(); ++i)
        if (kPalette[i] == rgb) index = static_cast<uint8_t>(i);
      out.push_back(index);
    }
  return out;
}

QColor Pal(int i) { return QColor(QRgb(kPalette[static_cast<size_t>(i)])); }

// 168: a key whose keypad keys light up one after the other, then the confirm key.
std::vector<qx::art::GifFrame> TypingFrames(int w, int h) {
  std::vector<qx::art::GifFrame> frames;
  for (int f = 0; f < 10; ++f) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Pal(0));
    QPainter p(&img);
    const QRect body(w / 2 - 30, 4, 60, h - 8);
    p.setPen(Qt::NoPen);
    p.setBrush(Pal(1));
    p.drawRect(body);
    p.setBrush(Pal(5));
    p.drawRect(body.left() + 8, body.top() + 8, 44, 18);
    p.setBrush(Pal(4));
    for (int d = 0; d < std::min(f, 8); ++d) p.drawRect(body.left() + 11 + d * 5, body.top() + 15, 3, 3);
    for (int row = 0; row < 4; ++row)
      for (int col = 0; col < 3; ++col) {
        int k = row * 3 + col;
        bool lit = (f < 8 && k == (f * 5) % 12) || (f >= 8 && k == 11);
        p.setBrush(lit ? (f >= 8 ? Pal(6) : Pal(3)) : Pal(2));
        p.drawRect(body.left() + 9 + col * 15, body.top() + 32 + row * 11, 12, 8);
      }
    p.end();
    frames.push_back({Indexed(img), static_cast<uint16_t>(f >= 8 ? 40 : 25)});
  }
  return frames;
}

// 169: the key's screen with transaction lines scrolling, then the confirm key lighting.
std::vector<qx::art::GifFrame> ReadingFrames(int w, int h) {
  std::vector<qx::art::GifFrame> frames;
  for (int f = 0; f < 8; ++f) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Pal(0));
    QPainter p(&img);
    const QRect body(w / 2 - 40, 4, 80, h - 8);
    p.setPen(Qt::NoPen);
    p.setBrush(Pal(1));
    p.drawRect(body);
    const QRect screen(body.left() + 8, body.top() + 8, 64, 34);
    p.setBrush(Pal(5));
    p.drawRect(screen);
    p.setBrush(Pal(4));
    for (int line = 0; line < 4; ++line) {
      int len = 20 + ((line + f) * 13) % 36;
      p.drawRect(screen.left() + 4, screen.top() + 4 + line * 8, len, 4);
    }
    p.setBrush(f >= 6 ? Pal(6) : Pal(2));
    p.drawRect(body.left() + 10, body.bottom() - 18, 24, 10);
    p.setBrush(Pal(7));
    p.drawRect(body.right() - 33, body.bottom() - 18, 24, 10);
    p.setBrush(f % 2 ? Pal(3) : Pal(2));
    p.drawRect(body.left() + 35, body.bottom() - 30, 10, 8);
    p.end();
    frames.push_back({Indexed(img), static_cast<uint16_t>(f >= 6 ? 50 : 35)});
  }
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "--help") {
    std::fprintf(argc == 2 ? stdout : stderr, "Usage: qx_artgen FOLDER\nDraws the manager's pictures into FOLDER.\n");
    return argc == 2 ? 0 : 2;
  }
  const std::string dir = argv[1];
  bool ok = Save(Banner(), dir, "banner.png") && Save(Icon(64), dir, "icon.png") && Save(Icon(32), dir, "tray.png") &&
            Save(Warning(32), dir, "warning.png");
  // The program's icon for the desktop's icon theme.
  for (int size : {16, 32, 48, 64, 128, 256})
    ok = ok && Save(Icon(size), dir, "qxukey-" + std::to_string(size) + ".png");
  ok = ok && qx::art::WriteGif(dir + "/anim168.gif", 120, 90, kPalette, TypingFrames(120, 90));
  ok = ok && qx::art::WriteGif(dir + "/anim169.gif", 120, 90, kPalette, ReadingFrames(120, 90));
  if (!ok) std::fprintf(stderr, "qx_artgen: drawing failed\n");
  return ok ? 0 : 1;
}
