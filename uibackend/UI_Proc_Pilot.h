// Entry of the back-end library: registration of its QML types and the
// class-wide pointers through which the library's threads reach the live
// QML objects.
#pragma once
#include <QString>
#include <QTranslator>
#include <functional>

#include "uibackend_global.h"

class UiprocImageShow;
class UiprocPublic;
class UiprocImageProvider;

class UIBACKEND_EXPORT UI_Proc_Pilot {
public:
    UI_Proc_Pilot() {}

    // Registers the eleven QML types, each in its own module, version 1.0.
    static void initRegisterType();
    // Debug text to the newest UiprocPublic; nothing while none exists.
    static void sendInfoToQml(QString text);

    // Newest UiprocImageShow (null while none). Readers reach it only through
    // withImageShow, so an object being destroyed is never called.
    static UiprocImageShow* puiImageShow;
    static UiprocPublic* puiPublic;
    static UiprocImageProvider* puiImageProvider;  // always null
    static QTranslator qtTranslator;

    // Runs fn with the current holder under the holder's lock; false (fn not
    // run) while there is none.
    static bool withImageShow(const std::function<void(UiprocImageShow*)>& fn);
    // Used by UiprocImageShow's constructor and destructor.
    static void setImageShow(UiprocImageShow* show);
    static void clearImageShow(UiprocImageShow* show);
};
