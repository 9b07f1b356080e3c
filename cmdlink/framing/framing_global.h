// Export macro of libframing.
#pragma once
#include <QtCore/qglobal.h>

#if defined(FRAMING_LIBRARY)
#define FRAMING_EXPORT Q_DECL_EXPORT
#else
#define FRAMING_EXPORT Q_DECL_IMPORT
#endif
