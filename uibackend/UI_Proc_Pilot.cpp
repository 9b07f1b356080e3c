/*
 * Registers the library's types with QML and keeps the class-wide pointers to live QML objects.
 * initRegisterType has to run before any QML that imports these modules is loaded. The image
 * holder is shared between threads: setImageShow publishes it, withImageShow uses it and
 * clearImageShow withdraws it, all three under one mutex.
 */
#include "UI_Proc_Pilot.h"

#include <QtQml>
#include <mutex>

#include "UiproGetAudioShareData.h"
#include "UiproGetImageShareData.h"
#include "UiproRecord_Desktop.h"
#include "UiproRtmp_Desktop.h"
#include "UiproStatistics_Desktop.h"
#include "UiproVersion_Desktop.h"
#include "UiprocImageShow.h"
#include "UiprocMain_Desktop.h"
#include "UiprocNetwork.h"
#include "UiprocPublic.h"
#include "UiprocVideo_Desktop.h"

UiprocImageShow* UI_Proc_Pilot::puiImageShow = nullptr;
UiprocPublic* UI_Proc_Pilot::puiPublic = nullptr;
UiprocImageProvider* UI_Proc_Pilot::puiImageProvider = nullptr;
QTranslator UI_Proc_Pilot::qtTranslator;

namespace {
// Held by a reader while it calls into the holder and by the holder's
// destructor, so the holder cannot go away under a reader.
std::mutex& imageShowLock() {
    // Built on the first call, and C++11 makes that first call thread-safe, so the lock does not
    // depend on the start-up order of other static objects.
    static std::mutex m;
    return m;
}
}  // namespace

void UI_Proc_Pilot::initRegisterType() {
    qmlRegisterType<UiprocImageShow>("qorva.UiprocImageShow", 1, 0, "UiprocImageShow_Desktop");
    qmlRegisterType<UiproGetImageShareData>("qorva.UiproGetImageShareData", 1, 0, "UiproGetImageShareData_Desktop");
    qmlRegisterType<UiprocVideo_Desktop>("qorva.UiproVideoDesktop", 1, 0, "UiproVideo_Desktop");
    qmlRegisterType<UiprocMain_Desktop>("qorva.UiprocMain_Desktop", 1, 0, "UiproMain_Desktop");
    qmlRegisterType<UiprocPublic>("pilot.UiprocPublic", 1, 0, "UiprocPublic_Desktop");
    qmlRegisterType<UiproGetAudioShareData>("qorva.UiproGetAudioShareData", 1, 0, "UiproGetAudioShareData_Desktop");
    qmlRegisterType<UiproRecord_Desktop>("qorva.UiproRecordDesktop", 1, 0, "UiproRecord_Desktop");
    qmlRegisterType<UiproVersion_Desktop>("qorva.UiproVersionDesktop", 1, 0, "UiproVersion_Desktop");
    qmlRegisterType<UiproRtmp_Desktop>("qorva.UiproRtmpDesktop", 1, 0, "UiproRtmp_Desktop");
    qmlRegisterType<UiprocNetwork>("qorva.UiprocNetwork", 1, 0, "UiprocNetwork");
    qmlRegisterType<UiproStatistics_Desktop>("qorva.UiproStatisticsDesktop", 1, 0, "UiproStatistics_Desktop");
}

void UI_Proc_Pilot::sendInfoToQml(QString text) {
    if (puiPublic) puiPublic->writeDebugToQml(text);
}

bool UI_Proc_Pilot::withImageShow(const std::function<void(UiprocImageShow*)>& fn) {
    std::lock_guard<std::mutex> g(imageShowLock());
    if (!puiImageShow) return false;
    // fn runs with the lock held and std::mutex is not recursive, so fn must not call
    // withImageShow, setImageShow or clearImageShow. A slow fn also holds up the holder's
    // destructor.
    fn(puiImageShow);
    return true;
}

void UI_Proc_Pilot::setImageShow(UiprocImageShow* show) {
    std::lock_guard<std::mutex> g(imageShowLock());
    puiImageShow = show;
}

void UI_Proc_Pilot::clearImageShow(UiprocImageShow* show) {
    std::lock_guard<std::mutex> g(imageShowLock());
    // Holders may overlap: if A is replaced by B and A is then destroyed, the pointer still names
    // B and has to stay.
    if (puiImageShow == show) puiImageShow = nullptr;
}
