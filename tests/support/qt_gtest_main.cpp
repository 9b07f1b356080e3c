// main() of the Qt libraries' GoogleTest programs: a QCoreApplication lives
// for the whole run, so tests can use event loops, sockets and queued
// connections in the main thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#ifdef QT_GTEST_GUI
#include <QGuiApplication>  // tests of pictures and QML (platform from QT_QPA_PLATFORM)
#endif

int main(int argc, char** argv) {
#ifdef QT_GTEST_GUI
    QGuiApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
