// tavelo-icons FOLDER: writes the program's painted icon as FOLDER/NxN/apps/tavelo.png for
// each size of the desktop's icon theme, for the launcher. Runs on the offscreen platform at
// build time. Status 1 when a file cannot be written.
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QPixmap>
#include <QSaveFile>
#include <cstdio>

#include "WTrayIcon.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("uso: tavelo-icons CARTELLA\n", stderr);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString root = QString::fromLocal8Bit(argv[1]);
    const QIcon icon = TaveloIcon();
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QPixmap pixmap = icon.pixmap(QSize(size, size));
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(root).arg(size);
        QSaveFile file(folder + QStringLiteral("/tavelo.png"));
        if (pixmap.size() != QSize(size, size) || !QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly) ||
            !pixmap.save(&file, "PNG") || !file.commit()) {
            std::fprintf(stderr, "tavelo-icons: impossibile scrivere l'icona di %d pixel in %s\n", size,
                         qUtf8Printable(folder));
            return 1;
        }
    }
    return 0;
}
