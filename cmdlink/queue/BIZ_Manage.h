// Exported beside the queue worker; it has no members and does nothing.
#pragma once
#include "cmdqueue_global.h"

class CMDQUEUE_EXPORT BIZ_Manage {
public:
    BIZ_Manage();
};
