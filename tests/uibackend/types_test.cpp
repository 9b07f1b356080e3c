// Registration of the back end's QML types, the small types and the picture
// holder.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QtQml>
#include <atomic>
#include <memory>
#include <thread>

#include "UI_Proc_Pilot.h"
#include "UiprocImageShow.h"
#include "UiprocMain_Desktop.h"
#include "UiprocPublic.h"

namespace {

// The index of a row becomes part of a property name in the generated QML: row 3 is read back as
// "o3".
struct Row {
    const char* uri;
    const char* name;
};
// Order matters. The first test expects the type ids to rise in this order, reads row 0 back as a
// UiprocImageShow and replaces that row's module to provoke a failed import. Its property loop
// also counts to 11 by hand, so a new row needs that number changed.
const Row kTypes[] = {
    {"qorva.UiprocImageShow", "UiprocImageShow_Desktop"},
    {"qorva.UiproGetImageShareData", "UiproGetImageShareData_Desktop"},
    {"qorva.UiproVideoDesktop", "UiproVideo_Desktop"},
    {"qorva.UiprocMain_Desktop", "UiproMain_Desktop"},
    {"pilot.UiprocPublic", "UiprocPublic_Desktop"},
    {"qorva.UiproGetAudioShareData", "UiproGetAudioShareData_Desktop"},
    {"qorva.UiproRecordDesktop", "UiproRecord_Desktop"},
    {"qorva.UiproVersionDesktop", "UiproVersion_Desktop"},
    {"qorva.UiproRtmpDesktop", "UiproRtmp_Desktop"},
    {"qorva.UiprocNetwork", "UiprocNetwork"},
    {"qorva.UiproStatisticsDesktop", "UiproStatistics_Desktop"},
};

class Types : public ::testing::Test {
protected:
    // QML's type registry is shared by the whole process, so registering once before the first
    // test serves them all.
    static void SetUpTestSuite() { UI_Proc_Pilot::initRegisterType(); }
};

// Builds one document that imports every module and creates one object of each type. Row 3, for
// example, gives "import qorva.UiprocMain_Desktop 1.0" and "property var o3: UiproMain_Desktop
// {}". firstUri stands in for row 0's module only, so a wrong one breaks a single import.
QByteArray qmlImportingAll(const char* firstUri) {
    QByteArray src = "import QtQml 2.0\n";
    for (size_t i = 0; i < sizeof kTypes / sizeof kTypes[0]; ++i)
        src += QByteArray("import ") + (i == 0 ? firstUri : kTypes[i].uri) + " 1.0\n";
    src += "QtObject {\n";
    for (size_t i = 0; i < sizeof kTypes / sizeof kTypes[0]; ++i)
        src += QByteArray("  property var o") + QByteArray::number((int)i) + ": " + kTypes[i].name + " {}\n";
    src += "}\n";
    return src;
}

TEST_F(Types, ElevenTypesEachInItsOwnModuleLoadFromQml) {
    // Lower than any valid id, so the first row passes the order check too.
    int lastId = -1;
    for (const Row& r : kTypes) {
        int id = qmlTypeId(r.uri, 1, 0, r.name);
        EXPECT_GE(id, 0) << r.uri << " " << r.name;
        EXPECT_GT(id, lastId) << "registered in table order: " << r.name;
        lastId = id;
        EXPECT_LT(qmlTypeId(r.uri, 2, 0, r.name), 0) << "version 1.0 only";
    }
    // Declared before the components and the object, so it is destroyed after them.
    QQmlEngine engine;
    QQmlComponent ok(&engine);
    // The source comes from the bytes; the URL only gives the document a name, and no such file
    // has to exist.
    ok.setData(qmlImportingAll(kTypes[0].uri), QUrl::fromLocalFile("/nonexistent/all.qml"));
    std::unique_ptr<QObject> obj(ok.create());
    ASSERT_TRUE(obj) << ok.errorString().toStdString() << ok.status();
    for (int i = 0; i < 11; ++i)
        EXPECT_TRUE(obj->property(("o" + std::to_string(i)).c_str()).value<QObject*>()) << i;
    // Its providers were never handed to an engine.
    auto* show = qobject_cast<UiprocImageShow*>(obj->property("o0").value<QObject*>());
    ASSERT_TRUE(show);
    // An engine owns the providers added to it; these two have no such owner. They are reached
    // through the holder, so this comes before obj.reset() destroys it.
    delete show->mainProvider();
    delete show->subProvider();
    obj.reset();

    QQmlComponent bad(&engine);
    bad.setData(qmlImportingAll("qorva.UiprocImageShoww"), QUrl::fromLocalFile("/nonexistent/bad.qml"));
    EXPECT_TRUE(bad.isError());
}

// translate() hands back its source text when no installed translator knows it, so the bare marker
// means that no language is loaded.
QString marker() { return QCoreApplication::translate("uihost", "LANGUAGE_MARKER"); }

TEST_F(Types, SignalCases) {
    // Language: 2 does nothing, 1 English, 0 Chinese (host resources).
    UiprocMain_Desktop mainObj;
    // This has to come first: once a language is loaded, the marker no longer shows its
    // untranslated text.
    mainObj.setLanguage(2);
    EXPECT_EQ(marker(), "LANGUAGE_MARKER");
    mainObj.setLanguage(1);
    EXPECT_EQ(marker(), "English");
    mainObj.setLanguage(0);
    EXPECT_EQ(marker(), QString::fromUtf8("中文"));
    // The low byte comes first: 0x34 + (0x12 << 8) = 0x1234.
    EXPECT_EQ(mainObj.combineTwoByte(0x34, 0x12), 0x1234);
    // The translator is static and would otherwise go on translating for later tests in this
    // process.
    QCoreApplication::removeTranslator(&UI_Proc_Pilot::qtTranslator);

    // Debug text: nothing before a UiprocPublic; only the newest emits.
    ASSERT_EQ(UI_Proc_Pilot::puiPublic, nullptr);
    UI_Proc_Pilot::sendInfoToQml("lost");
    {
        // Declaration order decides which one is the newest. Both are gone at the closing brace,
        // and the pointer must then be null again.
        UiprocPublic first, second;
        QSignalSpy s1(&first, &UiprocPublic::sendDebugToQml), s2(&second, &UiprocPublic::sendDebugToQml);
        UI_Proc_Pilot::sendInfoToQml("hello");
        EXPECT_EQ(s1.count(), 0);
        ASSERT_EQ(s2.count(), 1);
        EXPECT_EQ(s2[0][0].toString(), "hello");
    }
    EXPECT_EQ(UI_Proc_Pilot::puiPublic, nullptr);

    // Pictures: null before the first; main only touches main; test image
    // refreshes sub before main.
    UiprocImageShow show;
    // An arbitrary size that no picture here has, so a provider writing to it would show.
    QSize sz(7, 7);
    EXPECT_TRUE(show.mainProvider()->requestImage("x", &sz, QSize()).isNull());
    std::vector<std::string> order;
    QObject::connect(&show, &UiprocImageShow::callRefreshMainImg, [&] { order.push_back("main"); });
    QObject::connect(&show, &UiprocImageShow::callRefreshSubImg, [&] { order.push_back("sub"); });
    QImage red(4, 2, QImage::Format_RGB888);
    red.fill(Qt::red);
    show.setMainImage(red);
    EXPECT_EQ(order, std::vector<std::string>{"main"});
    // Neither the id nor the requested size counts: 100x100 is asked for and the 4x2 picture comes
    // back.
    EXPECT_EQ(show.mainProvider()->requestImage("any/id", &sz, QSize(100, 100)), red);
    EXPECT_EQ(sz, QSize(7, 7)) << "size out-parameter left unchanged";
    EXPECT_TRUE(show.subProvider()->requestImage("", &sz, QSize()).isNull());
    order.clear();
    show.testImage();
    EXPECT_EQ(order, (std::vector<std::string>{"sub", "main"}));
    QImage pause = show.mainProvider()->requestImage("", &sz, QSize());
    ASSERT_FALSE(pause.isNull()) << "the host's pause picture";
    EXPECT_EQ(pause.pixelColor(0, 0), QColor(0x30, 0xA0, 0x50));
    EXPECT_EQ(show.subProvider()->requestImage("", &sz, QSize()), pause);
    EXPECT_EQ(show.subProvider()->requestPixmap("", &sz, QSize()).size(), pause.size());
    delete show.mainProvider();
    delete show.subProvider();
}

// One thread stores pictures while this one fetches them from the same provider; then the holder
// is destroyed before its providers.
TEST_F(Types, HolderIsSafeAgainstReadersAndDestruction) {
    auto* show = new UiprocImageShow;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        QImage img(16, 16, QImage::Format_RGB888);
        for (int i = 0; i < 2000; ++i) {
            // The red value wraps to stay within 0 to 255: round 256 starts at 0 again.
            img.fill(QColor(i % 256, 0, 0));
            UI_Proc_Pilot::withImageShow([&](UiprocImageShow* s) { s->mainProvider()->setImg(img); });
        }
        done = true;
    });
    QSize sz;
    auto* provider = show->mainProvider();
    while (!done) provider->requestImage("", &sz, QSize());
    // The thread's callback uses the holder, so the thread must have ended before the delete
    // below.
    reader.join();
    // Fetched while the holder still exists. Deleting the holder leaves both providers alive, and
    // the test deletes each once.
    auto* sub = show->subProvider();
    delete show;
    delete sub;
    EXPECT_EQ(UI_Proc_Pilot::puiImageShow, nullptr);
    EXPECT_FALSE(UI_Proc_Pilot::withImageShow([](UiprocImageShow*) { FAIL() << "called a destroyed holder"; }));
    delete provider;
}

}  // namespace
