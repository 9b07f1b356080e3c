/*
 * Defines the one shared staging record, zeroed at program start.
 */
#include "DataFromPc.h"

DataFromPc st_data_get_from_pc{};
