// main() of the Qt libraries' GoogleTest programs: a QCoreApplication lives
// for the whole run, so tests can use event loops, sockets and queued
// connections in the main thread.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
