// Export macro of libudplink.
#pragma once
#include <QtCore/qglobal.h>

#if defined(UDPLINK_LIBRARY)
#define UDPLINK_EXPORT Q_DECL_EXPORT
#else
#define UDPLINK_EXPORT Q_DECL_IMPORT
#endif
