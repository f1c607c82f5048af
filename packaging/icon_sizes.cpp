// Build step: writes the launcher's icon as PNG files in the sizes of the icon theme, from the
// largest image of its ICO file: icon_sizes <icon.ico> <output folder> <name> <size>...
// gives <output folder>/<size>x<size>/apps/<name>.png.

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QImageReader>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc < 5) {
        std::fprintf(stderr, "usage: icon_sizes <icon.ico> <output folder> <name> <size>...\n");
        return 2;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    QImage largest;
    do {
        const QImage image = reader.read();
        if (!image.isNull() && image.width() * image.height() > largest.width() * largest.height()) {
            largest = image;
        }
    } while (reader.jumpToNextImage());
    if (largest.isNull()) {
        std::fprintf(stderr, "icon_sizes: cannot read %s: %s\n", argv[1], qPrintable(reader.errorString()));
        return 1;
    }
    largest = largest.convertToFormat(QImage::Format_ARGB32);
    for (int i = 4; i < argc; ++i) {
        const int size = QString::fromLocal8Bit(argv[i]).toInt();
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[2])).arg(size);
        const QString file = QStringLiteral("%1/%2.png").arg(folder, QString::fromLocal8Bit(argv[3]));
        const QImage scaled = largest.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (size <= 0 || !QDir().mkpath(folder) || !scaled.save(file, "PNG")) {
            std::fprintf(stderr, "icon_sizes: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
