/*
 * Defines a constructor that sets nothing up.
 */
#include "BIZ_Manage.h"

BIZ_Manage::BIZ_Manage() {}
