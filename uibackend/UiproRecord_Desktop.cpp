/*
 * Finds the USB disk through a shell query, measures its free space, lists its MP4 files with data
 * read by FFmpeg, and renames a file. The space check and the listing both test for the USB device
 * first and then refresh mountDir_ through get_saved_dir_for_record, so the folder is looked up
 * anew on each call. Failures come back as negative numbers, an empty list or an empty string.
 */
#include "UiproRecord_Desktop.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <cstring>
#include <string>

#include "DevicePath.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {
const char* kUsbPresence = "/sys/bus/usb/devices/7-1/";
// Takes free space and mount point from df, sorts by space and keeps the last mount point, so the
// disk with the most room wins: with 500 on /media/usb0 and 900 on /media/usb1 the answer is
// /media/usb1.
const char* kDiskQuery = "df | grep '/media/usb' | awk '{print $4,$6}' | sort -n | tail -n 1 | awk '{print $2}'";
// The same reserve in two units, 102400 * 1024 = 104857600; change both together.
constexpr uint64_t kReserveBytes = 104857600ull;
constexpr uint64_t kReserveKiB = 102400ull;

bool usbPresent() { return access(device_path(kUsbPresence).c_str(), F_OK) == 0; }

// The defaults are what a caller sees for a value that could not be read; ok decides whether the
// file is listed at all.
struct Probe {
    bool ok = false;
    QString time = "00:00:00";
    QString size = "0*0";
};

// Opens a recording only when it is a regular file once links are resolved:
// a FIFO would block the caller (the user-interface thread) for good, and a
// device node is no recording. The open itself never blocks; the descriptor
// is the checked file, so nothing can be swapped in between. -1 otherwise.
int openRegularFile(const QString& path) {
    int fd = open(path.toUtf8().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Probes one recording; the input is closed on every path.
Probe probeRecording(const QString& path) {
    Probe r;
    AVFormatContext* fmt = nullptr;
    int fd = openRegularFile(path);
    // FFmpeg opens the checked file itself through the descriptor's name.
    std::string url = "file:/proc/self/fd/" + std::to_string(fd);
    int rc = fd < 0 ? -1 : avformat_open_input(&fmt, url.c_str(), nullptr, nullptr);
    // FFmpeg has opened the file under a descriptor of its own by now, so this one can go whether
    // or not that worked.
    if (fd >= 0) close(fd);
    // avformat_open_input frees the context itself when it fails, so nothing is left to close
    // here.
    if (rc != 0) {
        qDebug() << "open record file failed";
        return r;
    }
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        avformat_close_input(&fmt);
        return r;
    }
    // The duration is in microseconds: 3725000000 gives 3725 seconds and the text 01:02:05. An
    // unknown duration keeps the default text.
    if (fmt->duration != AV_NOPTS_VALUE && fmt->duration >= 0) {
        int64_t s = fmt->duration / 1000000;
        r.time = QString("%1:%2:%3")
                     .arg(s / 3600, 2, 10, QChar('0'))
                     .arg((s % 3600) / 60, 2, 10, QChar('0'))
                     .arg(s % 60, 2, 10, QChar('0'));
    }
    bool ok = true;
    if (fmt->nb_streams > 0) {
        // Only the first stream is judged: it must be video with a decoder available, so a file
        // whose first stream is audio is not listed. The size comes from the stream's parameters;
        // no frame is decoded.
        AVStream* st = fmt->streams[0];
        const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
        AVCodecContext* ctx = nullptr;
        if (!dec) {
            qDebug() << "failed to find decoder for stream";
            ok = false;
        } else if (!(ctx = avcodec_alloc_context3(dec))) {
            qDebug() << "falied to allocate the decoder context for stream";
            ok = false;
        } else if (avcodec_parameters_to_context(ctx, st->codecpar) < 0) {
            qDebug() << "failed to copy decoder paramters to input decoder context for stream";
            ok = false;
        } else if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
            qDebug() << ctx->width << ctx->height;
            r.size = QString("%1*%2").arg(ctx->width).arg(ctx->height);
        } else {
            ok = false;
        }
        // Reached on every branch, also with a null context, which FFmpeg accepts.
        avcodec_free_context(&ctx);
    }
    avformat_close_input(&fmt);
    r.ok = ok;
    return r;
}
}  // namespace

UiproRecord_Desktop::UiproRecord_Desktop(QObject* parent) : QObject(parent) {}

int UiproRecord_Desktop::returned_value_from_popen_command(const char* cmd, char* dst, int size) {
    if (!cmd || !dst) {
        printf("param error:%s, %d\n", __func__, __LINE__);
        return -1;
    }
    FILE* f = popen(cmd, "r");
    if (!f) {
        printf("popen error:%s, %d\n", __func__, __LINE__);
        return -1;
    }
    char line[100] = {0};
    // A command that prints nothing counts as success with an empty text, so callers must test for
    // that themselves.
    if (!fgets(line, sizeof(line), f)) line[0] = 0;
    pclose(f);
    size_t n = strlen(line);
    if (n > 0) line[n - 1] = 0;
    // Room for the closing zero is needed: 5 characters fit only when size is at least 6.
    if ((int)strlen(line) >= size) {
        printf("error:%s, %d\n", __func__, __LINE__);
        return -1;
    }
    strcpy(dst, line);
    return 0;
}

int UiproRecord_Desktop::get_saved_dir_for_record() {
    char answer[256];
    int rc = returned_value_from_popen_command(kDiskQuery, answer, sizeof(answer));
    if (rc != 0) return rc;
    // The mount point the query answers lives under the device root.
    std::string dir = answer[0] ? device_path(answer) : std::string();
    if (dir.size() >= sizeof(mountDir_)) {
        printf("error:%s, %d\n", __func__, __LINE__);
        return -1;
    }
    strcpy(mountDir_, dir.c_str());
    return 0;
}

double UiproRecord_Desktop::spaceAfterReserve(uint64_t freeBytes) {
    // Has to come before the subtraction, which is unsigned and would wrap below the reserve.
    // 209715200 free bytes give 204800 - 102400 = 102400, and exactly the reserve gives 0.
    if (freeBytes < kReserveBytes) return -3;
    return (double)(freeBytes / 1024 - kReserveKiB);
}

// Returns -1 without a disk, -2 when the file system cannot be queried, -3 when space is short,
// otherwise the usable KiB. An empty mount folder ends as -2, since statfs fails on an empty path.
double UiproRecord_Desktop::check_is_usb_disk_ok_for_record() {
    if (!usbPresent()) {
        printf("usb disk not input\n");
        fflush(stdout);
        return -1;
    }
    if (get_saved_dir_for_record() != 0) {
        printf("usb disk not find\n");
        fflush(stdout);
        return -1;
    }
    struct statfs st;
    if (statfs(mountDir_, &st) != 0) {
        printf("statfs error\n");
        fflush(stdout);
        return -2;
    }
    uint64_t freeBytes = (uint64_t)st.f_bfree * (uint64_t)st.f_bsize;
    double r = spaceAfterReserve(freeBytes);
    if (r < 0)
        printf("there is not enough space\n");
    else
        printf("rongliang:%lf\n", r);
    fflush(stdout);
    return r;
}

QStringList UiproRecord_Desktop::get_usb_record_files() {
    QStringList list;
    if (!usbPresent()) {
        printf("usb disk not input\n");
        fflush(stdout);
        return list;
    }
    // An empty answer means no disk: list nothing rather than the current folder.
    if (get_saved_dir_for_record() != 0 || !mountDir_[0]) {
        printf("usb disk not find\n");
        fflush(stdout);
        return list;
    }
    QDir dir(QString::fromUtf8(mountDir_));
    QStringList names = dir.entryList({"*.mp4"}, QDir::Files | QDir::Readable, QDir::Name);
    qDebug() << names;
    for (const QString& name : names) {
        qDebug() << QString::fromUtf8(mountDir_) + name;
        QString full = QString::fromUtf8(mountDir_) + "/" + name;
        Probe p = probeRecording(full);
        if (!p.ok) continue;
        // The list is flat, with four entries per recording in this order: name, duration, size,
        // full path. The name stops at the first dot, so "a.b.mp4" shows as "a"; use the path to
        // identify the file.
        list << name.section('.', 0, 0) << p.time << p.size << full;
    }
    qDebug() << list;
    return list;
}

bool UiproRecord_Desktop::isSafeRecordName(const QString& name) {
    if (name.isEmpty() || name.startsWith('.') || name.contains('/')) return false;
    for (QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
    return true;
}

QString UiproRecord_Desktop::rename_record_file(QString oldPath, QString newName) {
    if (oldPath.isEmpty()) return "";
    QFileInfo old(oldPath);
    // The folder and the suffix come from the old path: "/media/usb/a.mp4" with the new name "b"
    // becomes "/media/usb/b.mp4".
    QString newPath = old.absolutePath() + "/" + newName + "." + old.suffix();
    qDebug() << newPath;
    // Tested before the file system is touched, since a "/" in the name could move the file to
    // another folder.
    if (!isSafeRecordName(newName)) return "";
    // Never replaces an existing recording, and cannot race with one appearing.
    if (renameat2(AT_FDCWD, oldPath.toUtf8().constData(), AT_FDCWD, newPath.toUtf8().constData(),
                  RENAME_NOREPLACE) != 0)
        return "";
    return newPath;
}
