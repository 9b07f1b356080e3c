/*
 * Relays debug texts as a signal; the newest instance is published in UI_Proc_Pilot and withdrawn
 * on destruction.
 */
#include "UiprocPublic.h"

#include "UI_Proc_Pilot.h"

UiprocPublic::UiprocPublic() : QObject(nullptr) { UI_Proc_Pilot::puiPublic = this; }

UiprocPublic::~UiprocPublic() {
    if (UI_Proc_Pilot::puiPublic == this) UI_Proc_Pilot::puiPublic = nullptr;
}

void UiprocPublic::writeDebugToQml(QString text) { emit sendDebugToQml(text); }
