#include "UiproRtmp_Desktop.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "AddressForLog.h"
#include "DevicePath.h"
#include "LogSink.h"

UiproRtmp_Desktop::UiproRtmp_Desktop(QObject* parent) : QObject(parent) {}

QString UiproRtmp_Desktop::read_rtmp_url_from_u_file() {
    const std::string path = device_path("/rtmp.ini");
    if (access(path.c_str(), F_OK) != 0) {
        log_printf("no rtmp set file\n");
        fflush(stdout);
        return "";
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        log_printf("open rtmp set file wrong\n");
        fflush(stdout);
        return "";
    }
    // Whole lines: a long address is never split into pieces.
    std::string line, url;
    while (std::getline(in, line)) {
        size_t withEnd = line.size() + (in.eof() ? 0 : 1);
        if (withEnd < 7) continue;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The address carries the stream key: known to the log sink, which
        // masks whatever of it a log may not show, and logged without it.
        log_sink_add_address(line);
        log_printf("url:%s\n", rtmp_url_for_log(line.c_str()).c_str());
        url = line;
    }
    log_printf("get url from u disk file OK\n");
    fflush(stdout);
    return QString::fromUtf8(url.c_str());
}
