/*
 * Picks the most recently modified regular file in a folder and probes it with FFmpeg; the first
 * check that fails gives the reason, and an empty reason means all of them passed.
 */
#include "DiskFiles.h"

#include <QDir>
#include <QFileInfo>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {
// The same reasons, in the same order, as the player gives them.
QString refusalOf(const QString& path) {
    AVFormatContext* fc = nullptr;
    // A failed open frees the context itself, so this return needs no close; the later paths all
    // reach the close below.
    if (avformat_open_input(&fc, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return QStringLiteral("it is not a media file the player can open");
    QString why;
    if (avformat_find_stream_info(fc, nullptr) < 0) {
        why = QStringLiteral("its streams cannot be read");
    } else {
        const int v = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const int a = av_find_best_stream(fc, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        // A negative index means no such stream, so v must be tested before it indexes streams.
        if (v < 0) why = QStringLiteral("it has no video stream");
        else if (a < 0) why = QStringLiteral("it has no audio stream (the player plays only files with sound)");
        else if (fc->streams[v]->codecpar->codec_id != AV_CODEC_ID_H264) why = QStringLiteral("its video is not H.264");
    }
    avformat_close_input(&fc);
    return why;
}
}  // namespace

DiskFileVerdict checkNewestDiskFile(const QString& folder) {
    DiskFileVerdict v;
    // Regular files only: a FIFO would block the demuxer, a link may lead
    // anywhere.
    const QFileInfoList files =
        QDir(folder).entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Time);
    // QDir::Time puts the newest first, so an older playable file never counts. With no file,
    // refusal is empty too: test anyFile first.
    for (const QFileInfo& f : files) {
        if (!f.isFile()) continue;
        v.anyFile = true;
        v.name = f.fileName();
        v.refusal = refusalOf(f.filePath());
        break;
    }
    return v;
}
