// Export macro of libmodel: its value types are defined once, here, for
// every library of the command link and for the back end.
#pragma once
#include <QtCore/qglobal.h>

#if defined(MODEL_LIBRARY)
#define MODEL_EXPORT Q_DECL_EXPORT
#else
#define MODEL_EXPORT Q_DECL_IMPORT
#endif
