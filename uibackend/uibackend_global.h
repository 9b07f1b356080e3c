// Export macro of libuibackend.
#pragma once
#include <QtCore/qglobal.h>

#if defined(UIBACKEND_LIBRARY)
#define UIBACKEND_EXPORT Q_DECL_EXPORT
#else
#define UIBACKEND_EXPORT Q_DECL_IMPORT
#endif
