// Scales the window icon to the sizes of a desktop icon theme:
//   kv37_make_icons SOURCE.png OUT-DIR NAME SIZE...
// writes OUT-DIR/<SIZE>x<SIZE>/apps/NAME.png for each size.
#include <QDir>
#include <QImage>
#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s SOURCE.png OUT-DIR NAME SIZE...\n", argv[0]);
        return 2;
    }
    const QString sourcePath = QString::fromLocal8Bit(argv[1]);
    const QImage source(sourcePath);
    if (source.isNull()) {
        std::fprintf(stderr, "kv37_make_icons: cannot read %s\n", argv[1]);
        return 1;
    }
    const QDir out(QString::fromLocal8Bit(argv[2]));
    const QString name = QString::fromLocal8Bit(argv[3]);
    for (int i = 4; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLatin1(argv[i]).toInt(&ok);
        if (!ok || size < 1 || size > source.width()) {
            std::fprintf(stderr, "kv37_make_icons: bad size %s\n", argv[i]);
            return 2;
        }
        // Averaging in premultiplied alpha keeps the rounded corners free of dark fringes.
        const QImage icon = source.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                                .scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                .convertToFormat(QImage::Format_ARGB32);
        const QString dir = QStringLiteral("%1x%1/apps").arg(size);
        const QString path = out.filePath(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
        if (!out.mkpath(dir) || !icon.save(path, "PNG")) {
            std::fprintf(stderr, "kv37_make_icons: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
