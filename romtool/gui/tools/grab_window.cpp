// grab-window: saves what an X window shows as a PNG.
//
//   grab-window WINDOW-ID FILE.png
//
// WINDOW-ID as xdotool or xwininfo print it (decimal or 0x hexadecimal); "root" for the
// whole screen.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: grab-window WINDOW-ID FILE.png\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication application(argc, argv);
  const std::string id = argv[1];
  WId window = 0;
  if (id != "root") {
    bool valid = false;
    window = static_cast<WId>(QString::fromStdString(id).toULongLong(&valid, 0));
    if (!valid) {
      std::fprintf(stderr, "grab-window: %s is not a window id\n", argv[1]);
      return 2;
    }
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  const QPixmap picture = screen != nullptr ? screen->grabWindow(window) : QPixmap();
  if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "grab-window: cannot save window %s as %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
