// Build-time generator of the background picture: 1920x1080 RGBA, dark grey
// with a red block in the top-left corner and a smaller green one top-right,
// so which way up it is shown can be told from a screenshot.
#include <QColor>
#include <QImage>
#include <QPainter>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    QImage img(1920, 1080, QImage::Format_RGBA8888);
    img.fill(QColor(40, 40, 40, 255));
    QPainter p(&img);
    p.fillRect(0, 0, 240, 240, QColor(255, 0, 0));
    p.fillRect(1920 - 120, 0, 120, 120, QColor(0, 255, 0));
    p.end();
    return img.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
