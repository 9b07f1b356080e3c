// A separate reader process for the preview-credit tests:
//   readerprobe block     takes one picture and blocks inside the hand-over
//                         (holding its credit) until killed
//   readerprobe count N   exits 0 after N pictures
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "UiproGetImageShareData.h"
#include "UiprocImageShow.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    QCoreApplication app(argc, argv);
    const bool block = strcmp(argv[1], "block") == 0;
    const long want = argc > 2 ? atol(argv[2]) : 1;
    UiprocImageShow show;
    std::atomic<long> seen{0};
    QObject::connect(
        &show, &UiprocImageShow::callRefreshMainImg, &show,
        [&] {
            if (block) {
                printf("holding\n");
                fflush(stdout);
                for (;;) pause();
            }
            if (++seen == want) {
                printf("got %ld\n", want);
                fflush(stdout);
                _exit(0);
            }
        },
        Qt::DirectConnection);
    UiproGetImageShareData reader;
    reader.getShareImageData();
    for (;;) pause();
}
