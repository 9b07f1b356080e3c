// main() of the Qt libraries' GoogleTest programs: a QCoreApplication lives
// for the whole run, so tests can use event loops, sockets and queued
// connections in the main thread.
#include <gtest/gtest.h>

#include <cstdlib>

#include <QCoreApplication>
#ifdef QT_GTEST_GUI
#include <QGuiApplication>  // tests of pictures and QML (platform from QT_QPA_PLATFORM)
#endif

#include "EngineProcess.h"

int main(int argc, char** argv) {
    // Without a runtime folder Qt makes /tmp/runtime-<user>, which would
    // stay: one of the program's own folders instead (removed at exit).
    if (!getenv("XDG_RUNTIME_DIR")) {
        static const testsupport::TempDir runtime;  // removed after main's application
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    }
#ifdef QT_GTEST_GUI
    QGuiApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
