// Export macro of libcmdqueue: the worker's class-wide queues, locks and
// flags exist once in a process, shared by the builders and the transport.
#pragma once
#include <QtCore/qglobal.h>

#if defined(CMDQUEUE_LIBRARY)
#define CMDQUEUE_EXPORT Q_DECL_EXPORT
#else
#define CMDQUEUE_EXPORT Q_DECL_IMPORT
#endif
