#include "UiprocMain_Desktop.h"

#include <QCoreApplication>

#include "UI_Proc_Pilot.h"

biz_CMDSWork* UiprocMain_Desktop::biz_cmdswork = nullptr;

UiprocMain_Desktop::UiprocMain_Desktop(QObject* parent) : QObject(parent) {}
UiprocMain_Desktop::~UiprocMain_Desktop() = default;

int UiprocMain_Desktop::combineTwoByte(uchar low, uchar high) { return high * 256 + low; }

void UiprocMain_Desktop::setLanguage(int type) {
    if (type != 0 && type != 1) return;
    UI_Proc_Pilot::qtTranslator.load(type == 1 ? ":/translations/en.qm" : ":/translations/cn.qm");
    QCoreApplication::installTranslator(&UI_Proc_Pilot::qtTranslator);
}
